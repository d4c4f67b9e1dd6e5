#include "orvandb/core/types/special.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace orvandb::core::types {

namespace {

// The texts below are written into a buffer on the stack and appended to
// the output once: they are made for every cell of a result, and growing
// the output a character at a time cost more than the arithmetic.

// `value` in decimal, zero-padded to at least `width` characters, the sign
// counted in the width (as the "{:0N}" format would write it); gives the
// end of what was written.
char* write_padded(char* to, std::int64_t value, int width) {
  // The fields of dates and times: a fixed number of digits.
  if (value >= 0 && width >= 1 && width <= 6) {
    static constexpr std::int64_t kLimit[] = {1, 10, 100, 1'000, 10'000, 100'000, 1'000'000};
    if (value < kLimit[width]) {
      for (int i = width - 1; i >= 0; --i) {
        to[i] = static_cast<char>('0' + value % 10);
        value /= 10;
      }
      return to + width;
    }
  }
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
    *to++ = '-';
    --width;
  }
  for (int i = n; i < width; ++i) *to++ = '0';
  while (n > 0) *to++ = digits[--n];
  return to;
}

// Room for any of the texts below.
constexpr std::size_t kTextRoom = kTemporalTextRoom;

char* write_date(char* to, std::int32_t d) {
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
    *to++ = '-';
    year = -year;
  }
  to = write_padded(to, year, 4);
  *to++ = '-';
  to = write_padded(to, month, 2);
  *to++ = '-';
  return write_padded(to, day, 2);
}

char* write_time(char* to, std::uint64_t us) {
  std::uint64_t hours = us / static_cast<std::uint64_t>(kMicrosPerHour);
  std::uint64_t rest = us % static_cast<std::uint64_t>(kMicrosPerHour);
  std::uint64_t minutes = rest / static_cast<std::uint64_t>(kMicrosPerMinute);
  rest %= static_cast<std::uint64_t>(kMicrosPerMinute);
  std::uint64_t seconds = rest / static_cast<std::uint64_t>(kMicrosPerSecond);
  std::uint64_t micros = rest % static_cast<std::uint64_t>(kMicrosPerSecond);
  // Bounded by the 64-bit count: hours stay far below the signed range.
  to = write_padded(to, static_cast<std::int64_t>(hours), 2);
  *to++ = ':';
  to = write_padded(to, static_cast<std::int64_t>(minutes), 2);
  *to++ = ':';
  to = write_padded(to, static_cast<std::int64_t>(seconds), 2);
  if (micros != 0) {
    *to++ = '.';
    to = write_padded(to, static_cast<std::int64_t>(micros), 6);
  }
  return to;
}

char* write_timestamp(char* to, std::int64_t us) {
  std::int64_t days = us / kMicrosPerDay;
  std::int64_t rem = us % kMicrosPerDay;
  if (rem < 0) {
    rem += kMicrosPerDay;
    days -= 1;
  }
  to = write_date(to, static_cast<std::int32_t>(days));
  *to++ = ' ';
  return write_time(to, static_cast<std::uint64_t>(rem));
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
  char text[kTextRoom];
  out.append(text, write_to(text));
}

char* Date::write_to(char* out) const {
  return write_date(out, days);
}

std::string Date::to_string() const {
  std::string out;
  append_to(out);
  return out;
}

void Time::append_to(std::string& out) const {
  char text[kTextRoom];
  out.append(text, write_time(text, micros));
}

std::string Time::to_string() const {
  std::string out;
  append_to(out);
  return out;
}

void Timestamp::append_to(std::string& out) const {
  char text[kTextRoom];
  out.append(text, write_to(text));
}

char* Timestamp::write_to(char* out) const {
  return write_timestamp(out, micros);
}

std::string Timestamp::to_string() const {
  std::string out;
  append_to(out);
  return out;
}

void TimestampTz::append_to(std::string& out) const {
  char text[kTextRoom];
  out.append(text, write_to(text));
}

char* TimestampTz::write_to(char* out) const {
  // Wrapping addition: an instant at the very end of the range stays defined.
  auto local = static_cast<std::int64_t>(
      static_cast<std::uint64_t>(micros) +
      static_cast<std::uint64_t>(static_cast<std::int64_t>(offset_minutes) * kMicrosPerMinute));
  char* end = write_timestamp(out, local);
  int offset = offset_minutes;
  int abs = offset < 0 ? -offset : offset;
  *end++ = offset < 0 ? '-' : '+';
  end = write_padded(end, abs / 60, 2);
  *end++ = ':';
  return write_padded(end, abs % 60, 2);
}

std::string TimestampTz::to_string() const {
  std::string out;
  append_to(out);
  return out;
}

std::string Numeric::to_string() const {
  char text[kNumericTextRoom];
  return std::string(text, write_to(text));
}

char* Numeric::write_to(char* out) const {
  UInt128 magnitude =
      value < 0 ? UInt128(0) - static_cast<UInt128>(value) : static_cast<UInt128>(value);
  char digits[40];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *out++ = '-';
  // The digits before the point, or a zero; then the scale's digits, the
  // last of them the value's own.
  const int whole = n - scale;
  if (whole <= 0) {
    *out++ = '0';
  } else {
    for (int i = 0; i < whole; ++i) *out++ = digits[n - 1 - i];
  }
  if (scale == 0) return out;
  *out++ = '.';
  for (int i = whole; i < 0; ++i) *out++ = '0';
  for (int i = std::max(whole, 0); i < n; ++i) *out++ = digits[n - 1 - i];
  return out;
}

}  // namespace orvandb::core::types
