#pragma once
// Values whose text form needs care: dates, times, timestamps and decimals as
// the engine's binary format carries them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace orvandb::core::types {

using Int128 = __int128;
using UInt128 = unsigned __int128;

inline constexpr std::int32_t kJulianDay2000 = 2'451'545;
inline constexpr std::int32_t kMinJulianDay = 1'721'060;  // 0000-01-01
inline constexpr std::int32_t kMaxJulianDay = 5'373'484;  // 9999-12-31
inline constexpr std::int64_t kMicrosPerDay = 86'400'000'000;
inline constexpr std::int64_t kMicrosPerHour = 3'600'000'000;
inline constexpr std::int64_t kMicrosPerMinute = 60'000'000;
inline constexpr std::int64_t kMicrosPerSecond = 1'000'000;
/// Microseconds from Julian day 0 to 2000-01-01 (how the wire's timestamps
/// are shifted), and from 1970-01-01 to 2000-01-01 (Arrow timestamps).
inline constexpr std::int64_t kJulianEpochOffsetMicros = kJulianDay2000 * kMicrosPerDay;
inline constexpr std::int64_t kUnixEpochOffsetMicros = 10'957 * kMicrosPerDay;
/// Bytes the text of a date, time or timestamp takes at most.
inline constexpr std::size_t kTemporalTextRoom = 96;

/// Days since 2000-01-01.
struct Date {
  std::int32_t days = 0;

  static std::expected<Date, std::string> from_julian_day(std::int32_t julian_day);
  [[nodiscard]] std::string to_string() const;
  /// The same text, appended to `out`.
  void append_to(std::string& out) const;
  /// The same text written at `out` (kTemporalTextRoom bytes); gives its end.
  char* write_to(char* out) const;
  friend bool operator==(const Date&, const Date&) = default;
};

/// Microseconds since midnight.
struct Time {
  std::uint64_t micros = 0;
  [[nodiscard]] std::string to_string() const;
  /// The same text, appended to `out`.
  void append_to(std::string& out) const;
  friend bool operator==(const Time&, const Time&) = default;
};

/// Microseconds since 2000-01-01 00:00:00.
struct Timestamp {
  std::int64_t micros = 0;
  [[nodiscard]] std::string to_string() const;
  /// The same text, appended to `out`.
  void append_to(std::string& out) const;
  /// The same text written at `out` (kTemporalTextRoom bytes); gives its end.
  char* write_to(char* out) const;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

/// Microseconds since 2000-01-01 00:00:00 UTC and an offset in minutes east of UTC.
struct TimestampTz {
  std::int64_t micros = 0;
  std::int16_t offset_minutes = 0;
  [[nodiscard]] std::string to_string() const;
  /// The same text, appended to `out`.
  void append_to(std::string& out) const;
  /// The same text written at `out` (kTemporalTextRoom bytes); gives its end.
  char* write_to(char* out) const;
  friend bool operator==(const TimestampTz&, const TimestampTz&) = default;
};

/// Bytes the text of a numeric takes at most (its sign, 39 digits, the
/// point and the zeros of a scale up to 255).
inline constexpr std::size_t kNumericTextRoom = 300;

/// value / 10^scale; the scale is at most 38.
struct Numeric {
  Int128 value = 0;
  std::uint8_t scale = 0;
  [[nodiscard]] std::string to_string() const;
  /// The same text written at `out` (kNumericTextRoom bytes); gives its end.
  char* write_to(char* out) const;
  friend bool operator==(const Numeric&, const Numeric&) = default;
};

}  // namespace orvandb::core::types
