#pragma once
// Value conversions shared by the binary and the text result encoders:
// epochs, ranges and the PostgreSQL text forms. No engine types here.

#include <cstdint>
#include <limits>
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

/// The engine's ±infinity of dates and timestamps.
inline constexpr std::int32_t kDateInfinity = std::numeric_limits<std::int32_t>::max();
inline constexpr std::int64_t kTimestampInfinity = std::numeric_limits<std::int64_t>::max();

// The conversions below run once per cell of a scan: they are inline.

/// Days since 1970 → Julian day; none for ±infinity or outside the range.
inline std::optional<std::int32_t> julian_day(std::int32_t days_since_1970) {
  if (days_since_1970 == kDateInfinity || days_since_1970 == -kDateInfinity) return std::nullopt;
  const std::int64_t j = static_cast<std::int64_t>(days_since_1970) + kUnixEpochJulianDay;
  if (j < kMinJulianDay || j > kMaxJulianDay) return std::nullopt;
  return static_cast<std::int32_t>(j);
}

enum class TimeUnit : std::uint8_t { Seconds, Millis, Micros, Nanos };

/// A timestamp in `unit` since 1970 → microseconds since 1970 (ns rounded
/// toward negative infinity); none for ±infinity or on overflow.
inline std::optional<std::int64_t> unix_micros(std::int64_t value, TimeUnit unit) {
  if (value == kTimestampInfinity || value == -kTimestampInfinity) return std::nullopt;
  std::int64_t out = 0;
  switch (unit) {
    case TimeUnit::Seconds:
      if (__builtin_mul_overflow(value, std::int64_t{1000000}, &out)) return std::nullopt;
      return out;
    case TimeUnit::Millis:
      if (__builtin_mul_overflow(value, std::int64_t{1000}, &out)) return std::nullopt;
      return out;
    case TimeUnit::Micros:
      return value;
    case TimeUnit::Nanos: {
      std::int64_t q = value / 1000;
      if (value % 1000 != 0 && value < 0) --q;  // toward negative infinity
      return q;
    }
  }
  return std::nullopt;
}

/// Microseconds since 1970 → microseconds since Julian day 0; none on overflow.
inline std::optional<std::int64_t> julian_micros(std::int64_t unix_micros) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(unix_micros, kUnixEpochJulianMicros, &out)) return std::nullopt;
  return out;
}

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
/// Shortest text that reads back to the same value; NaN, Infinity, -Infinity.
std::size_t format_double(char* out, double v);
std::size_t format_float(char* out, float v);

/// Bytes an interval's text takes at most.
inline constexpr std::size_t kMaxIntervalText = 96;
/// An interval as PostgreSQL writes it in its `postgres` style: "1 year
/// 2 mons 3 days", "-1 days +02:00:00", "00:00:00.5". Drivers parse this form.
std::size_t format_interval(char* out, std::int32_t months, std::int32_t days, std::int64_t micros);
/// An interval as the engine casts it to text ("1 year 2 months 3 days"):
/// what the system's own client has always been given in format 2.
std::size_t format_engine_interval(char* out, std::int32_t months, std::int32_t days,
                                   std::int64_t micros);

}  // namespace orvand::encode
