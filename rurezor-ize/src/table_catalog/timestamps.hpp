// UTC date-times as the catalog and the saved-query store write and read them.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace rurezor::table_catalog {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

/// "YYYY-MM-DD HH:MM:SS.ffffff" (always six fraction digits, no offset): the
/// text of a TIMESTAMP literal.
[[nodiscard]] std::string format_timestamp(TimePoint t);

/// RFC 3339 in UTC: date "T" time, a fraction only when not zero (3, 6 or 9
/// digits, the fewest that hold it exactly) and the offset "+00:00".
[[nodiscard]] std::string rfc3339(TimePoint t);

/// Reads "YYYY-MM-DD", then "T", "t" or a blank, then "HH:MM:SS" with an
/// optional fraction of up to nine digits; the whole text, taken as UTC. The
/// failure is a short description of what did not read.
[[nodiscard]] std::expected<TimePoint, std::string> read_timestamp(std::string_view text);

/// The current time at the clock's resolution.
[[nodiscard]] TimePoint now_utc();

}  // namespace rurezor::table_catalog
