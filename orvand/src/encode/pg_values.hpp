#pragma once
// Value conversions shared by the binary and the text result encoders:
// epochs, ranges and the PostgreSQL text forms. No engine types here.

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvand::encode {

/// Julian day of 1970-01-01, and the range of days a client accepts
/// (0000-01-01 to 9999-12-31).
inline constexpr std::int64_t kUnixEpochJulianDay = 2440588;
inline constexpr std::int64_t kMinJulianDay = 1721060;
inline constexpr std::int64_t kMaxJulianDay = 5373484;
/// Microseconds from Julian day 0 to 1970-01-01.
inline constexpr std::int64_t kUnixEpochJulianMicros = 210866803200000000LL;

/// Days since 1970 → Julian day; none for ±infinity or outside the range.
std::optional<std::int32_t> julian_day(std::int32_t days_since_1970);

enum class TimeUnit : std::uint8_t { Seconds, Millis, Micros, Nanos };

/// A timestamp in `unit` since 1970 → microseconds since 1970 (ns rounded
/// toward negative infinity); none for ±infinity or on overflow.
std::optional<std::int64_t> unix_micros(std::int64_t value, TimeUnit unit);

/// Microseconds since 1970 → microseconds since Julian day 0; none on overflow.
std::optional<std::int64_t> julian_micros(std::int64_t unix_micros);

/// Writers of text forms into `out` (at least 64 bytes); they return the
/// number of bytes written.
std::size_t format_date(char* out, std::int64_t days_since_1970);
/// HH:MM:SS, then ".ffffff" when the microseconds are not 0 (trimmed of
/// trailing zeros when `trim`).
std::size_t format_time(char* out, std::int64_t micros_of_day, bool trim);
/// "YYYY-MM-DD HH:MM:SS[.ffffff]" (fraction trimmed).
std::size_t format_timestamp(char* out, std::int64_t unix_micros);
/// A signed 128-bit integer given as low and high halves, scaled.
std::size_t format_decimal(char* out, std::uint64_t low, std::int64_t high, unsigned scale);
std::size_t format_unsigned128(char* out, std::uint64_t low, std::uint64_t high);
/// Shortest text that reads back to the same value; NaN, Infinity, -Infinity.
std::size_t format_double(char* out, double v);
std::size_t format_float(char* out, float v);

}  // namespace orvand::encode
