#include "orvandb/core/types/special.hpp"

#include <fmt/format.h>

namespace orvandb::core::types {

namespace {

void append_date(std::string& out, std::int32_t d) {
  // Julian day number to the proleptic Gregorian calendar, in truncating
  // 32-bit arithmetic (the day count is bounded by the Julian day range).
  std::int32_t b = (4 * d + 9'934'359) / 146'097;
  std::int32_t c = d - (146'097 * b) / 4 + 2'483'589;
  std::int32_t e = (4 * c + 3) / 1'461;
  c = c - (1'461 * e) / 4;
  std::int32_t m = (5 * c + 2) / 153;
  std::int32_t day = c - (153 * m + 2) / 5 + 1;
  std::int32_t month = m + 3 - 12 * (m / 10);
  std::int32_t year = 100 * b + e - 4'800 + m / 10;
  if (year < 0) {
    fmt::format_to(std::back_inserter(out), "-{:04}-{:02}-{:02}", -year, month, day);
  } else {
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}", year, month, day);
  }
}

void append_time(std::string& out, std::uint64_t us) {
  std::uint64_t hours = us / static_cast<std::uint64_t>(kMicrosPerHour);
  std::uint64_t rest = us % static_cast<std::uint64_t>(kMicrosPerHour);
  std::uint64_t minutes = rest / static_cast<std::uint64_t>(kMicrosPerMinute);
  rest %= static_cast<std::uint64_t>(kMicrosPerMinute);
  std::uint64_t seconds = rest / static_cast<std::uint64_t>(kMicrosPerSecond);
  std::uint64_t micros = rest % static_cast<std::uint64_t>(kMicrosPerSecond);
  fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02}", hours, minutes, seconds);
  if (micros != 0) fmt::format_to(std::back_inserter(out), ".{:06}", micros);
}

void append_timestamp(std::string& out, std::int64_t us) {
  std::int64_t days = us / kMicrosPerDay;
  std::int64_t rem = us % kMicrosPerDay;
  if (rem < 0) {
    rem += kMicrosPerDay;
    days -= 1;
  }
  append_date(out, static_cast<std::int32_t>(days));
  out.push_back(' ');
  append_time(out, static_cast<std::uint64_t>(rem));
}

void append_u128(std::string& out, UInt128 v) {
  char digits[40];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(digits[--n]);
}

}  // namespace

std::expected<Date, std::string> Date::from_julian_day(std::int32_t julian_day) {
  if (julian_day < kMinJulianDay || julian_day > kMaxJulianDay) {
    return std::unexpected(
        fmt::format("Julian day {} is out of supported range ({} to {}, years 1-9999)", julian_day,
                    kMinJulianDay, kMaxJulianDay));
  }
  return Date{julian_day - kJulianDay2000};
}

std::string Date::to_string() const {
  std::string out;
  append_date(out, days);
  return out;
}

std::string Time::to_string() const {
  std::string out;
  append_time(out, micros);
  return out;
}

std::string Timestamp::to_string() const {
  std::string out;
  append_timestamp(out, micros);
  return out;
}

std::string TimestampTz::to_string() const {
  std::string out;
  // Wrapping addition: an instant at the very end of the range stays defined.
  auto local = static_cast<std::int64_t>(
      static_cast<std::uint64_t>(micros) +
      static_cast<std::uint64_t>(static_cast<std::int64_t>(offset_minutes) * kMicrosPerMinute));
  append_timestamp(out, local);
  int offset = offset_minutes;
  int abs = offset < 0 ? -offset : offset;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offset < 0 ? '-' : '+', abs / 60,
                 abs % 60);
  return out;
}

std::string Numeric::to_string() const {
  std::string out;
  UInt128 magnitude =
      value < 0 ? UInt128(0) - static_cast<UInt128>(value) : static_cast<UInt128>(value);
  if (value < 0) out.push_back('-');
  if (scale == 0) {
    append_u128(out, magnitude);
    return out;
  }
  UInt128 p = 1;
  for (int i = 0; i < scale; ++i) p *= 10;
  append_u128(out, magnitude / p);
  out.push_back('.');
  std::string frac;
  append_u128(frac, magnitude % p);
  out.append(static_cast<std::size_t>(scale) > frac.size() ? scale - frac.size() : 0, '0');
  out += frac;
  return out;
}

}  // namespace orvandb::core::types
