#pragma once
// The ISO 8601 text of a timestamp as the CSV export writes it, made by a
// function the engine runs on its own threads a vector at a time:
// `__orvan_iso_timestamp(ts)` for TIMESTAMP and TIMESTAMP WITH TIME ZONE.

#include <duckdb.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace orvand::engine {

/// The function's name, for the statements that call it.
inline constexpr std::string_view kIsoTimestampFunction = "__orvan_iso_timestamp";

/// Bytes `format_iso_timestamp` writes at most.
inline constexpr std::size_t kIsoTimestampMax = 32;

/// Writes `micros` (since 1970-01-01 00:00:00) as `YYYY-MM-DDTHH:MM:SS`, a
/// fraction only when there is one and without trailing zeros, and
/// `+00:00` when `with_offset` (the engine's time zone is UTC). Gives the
/// bytes written, or 0 for a value whose year is outside 1–9999 (infinity
/// included): the engine's own text form stands for those.
std::size_t format_iso_timestamp(char* out, std::int64_t micros, bool with_offset) noexcept;

/// Registers the function with the engine (once per instance, before its
/// configuration is locked). It gives NULL where `format_iso_timestamp`
/// gives 0, so a caller can fall back on the engine's own text there.
std::expected<void, std::string> register_iso_timestamps(duckdb_connection conn);

}  // namespace orvand::engine
