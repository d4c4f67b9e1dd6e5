// Date and time texts of a time axis: reading the engine's forms, writing tick labels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rurezor::chart {

enum class TimeKind : std::uint8_t { Date, Timestamp, TimestampTz };

struct ParsedDatetime {
  TimeKind kind = TimeKind::Date;
  std::int32_t offset_seconds = 0;  // TimestampTz only: seconds east of UTC
  double seconds = 0;               // whole seconds since 1970-01-01 00:00:00 UTC
};

/// The first of the thirteen layouts that matches the whole text; none when none does.
[[nodiscard]] std::optional<ParsedDatetime> parse_chart_datetime(std::string_view text);

/// "%Y-%m-%d", "%Y-%m-%d %H:%M:%S" or "%Y-%m-%d %H:%M:%S%:z" (in `offset_seconds`);
/// empty for a value that is not finite or out of range.
[[nodiscard]] std::string format_chart_datetime(double value, TimeKind kind,
                                                std::int32_t offset_seconds);

/// Days since 1970-01-01 of a proleptic Gregorian date.
[[nodiscard]] std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept;

}  // namespace rurezor::chart
