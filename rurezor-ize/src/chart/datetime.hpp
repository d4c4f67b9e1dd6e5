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

/// The instants a label can be written for: years 0..9999 keep the four-digit form.
inline constexpr double kFirstLabelSecond = -62167219200.0;  // 0000-01-01 00:00:00 UTC
inline constexpr double kLastLabelSecond = 253402300799.0;   // 9999-12-31 23:59:59 UTC

/// "%Y-%m-%d", "%Y-%m-%d %H:%M:%S" or "%Y-%m-%d %H:%M:%S%:z" (in `offset_seconds`);
/// empty for a value that is not finite or out of range.
[[nodiscard]] std::string format_chart_datetime(double value, TimeKind kind,
                                                std::int32_t offset_seconds);

struct Civil {
  std::int64_t y;
  unsigned m, d;
};

/// Days since 1970-01-01 of a proleptic Gregorian date.
[[nodiscard]] std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept;
/// The proleptic Gregorian date `z` days after 1970-01-01.
[[nodiscard]] Civil civil_from_days(std::int64_t z) noexcept;

}  // namespace rurezor::chart
