#include "orvandb/core/types/special.hpp"

#include <fmt/format.h>

namespace orvandb::core::types {

namespace {

// `value` in decimal, zero-padded to at least `width` characters, the sign
// counted in the width (as the "{:0N}" format would write it).
void append_padded(std::string& out, std::int64_t value, int width) {
  char digits[24];
  int n = 0;
  const bool negative = value < 0;
  auto magnitude = negative ? std::uint64_t{0} - static_cast<std::uint64_t>(value)
                            : static_cast<std::uint64_t>(value);
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) {
    out.push_back('-');
    --width;
  }
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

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
    out.push_back('-');
    year = -year;
  }
  append_padded(out, year, 4);
  out.push_back('-');
  append_padded(out, month, 2);
  out.push_back('-');
  append_padded(out, day, 2);
}

void append_time(std::string& out, std::uint64_t us) {
  std::uint64_t hours = us / static_cast<std::uint64_t>(kMicrosPerHour);
  std::uint64_t rest = us % static_cast<std::uint64_t>(kMicrosPerHour);
  std::uint64_t minutes = rest / static_cast<std::uint64_t>(kMicrosPerMinute);
  rest %= static_cast<std::uint64_t>(kMicrosPerMinute);
  std::uint64_t seconds = rest / static_cast<std::uint64_t>(kMicrosPerSecond);
  std::uint64_t micros = rest % static_cast<std::uint64_t>(kMicrosPerSecond);
  // Bounded by the 64-bit count: hours stay far below the signed range.
  append_padded(out, static_cast<std::int64_t>(hours), 2);
  out.push_back(':');
  append_padded(out, static_cast<std::int64_t>(minutes), 2);
  out.push_back(':');
  append_padded(out, static_cast<std::int64_t>(seconds), 2);
  if (micros != 0) {
    out.push_back('.');
    append_padded(out, static_cast<std::int64_t>(micros), 6);
  }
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

void Date::append_to(std::string& out) const {
  append_date(out, days);
}

std::string Date::to_string() const {
  std::string out;
  append_to(out);
  return out;
}

void Time::append_to(std::string& out) const {
  append_time(out, micros);
}

std::string Time::to_string() const {
  std::string out;
  append_to(out);
  return out;
}

void Timestamp::append_to(std::string& out) const {
  append_timestamp(out, micros);
}

std::string Timestamp::to_string() const {
  std::string out;
  append_to(out);
  return out;
}

void TimestampTz::append_to(std::string& out) const {
  // Wrapping addition: an instant at the very end of the range stays defined.
  auto local = static_cast<std::int64_t>(
      static_cast<std::uint64_t>(micros) +
      static_cast<std::uint64_t>(static_cast<std::int64_t>(offset_minutes) * kMicrosPerMinute));
  append_timestamp(out, local);
  int offset = offset_minutes;
  int abs = offset < 0 ? -offset : offset;
  out.push_back(offset < 0 ? '-' : '+');
  append_padded(out, abs / 60, 2);
  out.push_back(':');
  append_padded(out, abs % 60, 2);
}

std::string TimestampTz::to_string() const {
  std::string out;
  append_to(out);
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
