/*
 * Writes intervals, dates, times, timestamps, decimals and floating-point numbers as text straight
 * into the caller's buffer. Each formatter returns the length written and adds no terminator; none
 * is told the buffer's size, so the caller must reserve enough room first. A timestamp is split
 * into a day and a time of day, which go through the date and time formatters, and both interval
 * forms share one clock writer. No state is kept between calls.
 */
#include "encode/pg_values.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include <fmt/format.h>

namespace orvand::encode {
namespace {

// Years are counted with a year 0, so earlier ones are negative.
struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// Days since 1970-01-01 to the proleptic Gregorian calendar.
Civil civil_from_days(std::int64_t z) {
  // Moves day 0 to 1 March of year 0, so that a leap day falls at the end of a counted year. Day 0
  // of the input becomes 719468: era 4, year 369 of it, day 306, which comes out as 1970-01-01.
  z += 719468;
  // A 400-year era has 146097 days. The adjustment rounds down for negative values, which keeps
  // doe within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March as 0; five of them in a row from there take 153 days.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year.
  return Civil{y + (m <= 2 ? 1 : 0), m, d};
}

// Holds for values below 100 only; a larger one would give a character that is not a digit.
void two(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// C++ division rounds toward zero; this rounds down, so -1 divided by a day's microseconds gives
// -1 and not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Digits come out lowest first and are then reversed. Zero still writes one digit, and the largest
// value has 39, which fits tmp.
std::size_t write_u128(char* out, unsigned __int128 v) {
  char tmp[48];
  std::size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  for (std::size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

// Writes `v` in decimal, with its sign.
std::size_t write_i64(char* out, std::int64_t v) {
  // The size returned by format_to_n is the untruncated length, so the limit must cover the
  // longest value: 20 characters with the sign.
  return static_cast<std::size_t>(fmt::format_to_n(out, 24, "{}", v).size);
}

// The microseconds of a fraction of a second, with no trailing zeros.
std::size_t write_fraction(char* out, std::uint64_t micros) {
  // Expects fewer than 1000000 microseconds. 500000 gives "5" and 1234 gives "001234": leading
  // zeros carry the place value and must stay.
  char digits[6];
  for (int i = 5; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + micros % 10);
    micros /= 10;
  }
  std::size_t len = 6;
  while (len > 1 && digits[len - 1] == '0') --len;
  std::memcpy(out, digits, len);
  return len;
}

// The time of an interval split into magnitudes; every part has the sign of
// the whole.
struct IntervalTime {
  bool negative;
  std::uint64_t hours, minutes, seconds, micros;
};

IntervalTime split_time(std::int64_t micros) {
  const bool negative = micros < 0;
  // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose magnitude has
  // no signed form.
  const std::uint64_t mag =
      negative ? 0 - static_cast<std::uint64_t>(micros) : static_cast<std::uint64_t>(micros);
  return IntervalTime{negative, mag / 3600000000ULL, mag / 60000000ULL % 60, mag / 1000000ULL % 60,
                      mag % 1000000ULL};
}

// HH:MM:SS[.ffffff] of magnitudes (hours may take more than two digits).
std::size_t write_clock(char* out, const IntervalTime& t) {
  std::size_t n = 0;
  if (t.hours < 10) out[n++] = '0';
  n += fmt::format_to_n(out + n, 24, "{}", t.hours).size;
  out[n++] = ':';
  two(out + n, static_cast<unsigned>(t.minutes));
  n += 2;
  out[n++] = ':';
  two(out + n, static_cast<unsigned>(t.seconds));
  n += 2;
  if (t.micros != 0) {
    out[n++] = '.';
    n += write_fraction(out + n, t.micros);
  }
  return n;
}

}  // namespace

// For 14 months, -3 days and four hours this writes "1 year 2 mons -3 days +04:00:00".
std::size_t format_interval(char* out, std::int32_t months, std::int32_t days,
                            std::int64_t micros) {
  std::size_t n = 0;
  bool empty = true;
  // A part after a negative one carries an explicit "+" when positive, so
  // that a reader does not carry the minus over.
  bool after_negative = false;
  auto part = [&](std::int64_t value, std::string_view unit) {
    if (value == 0) return;
    if (!empty) out[n++] = ' ';
    if (after_negative && value > 0) out[n++] = '+';
    n += write_i64(out + n, value);
    out[n++] = ' ';
    std::memcpy(out + n, unit.data(), unit.size());
    n += unit.size();
    // Minus one takes the plural too, as PostgreSQL writes it: "-1 days".
    if (value != 1) out[n++] = 's';
    after_negative = value < 0;
    empty = false;
  };
  // Division and remainder both round toward zero, so years and months share a sign: -14 gives -1
  // and -2.
  part(months / 12, "year");
  part(months % 12, "mon");
  part(days, "day");
  // An interval of zero still needs some text, so it becomes "00:00:00".
  if (empty || micros != 0) {
    const IntervalTime t = split_time(micros);
    if (!empty) out[n++] = ' ';
    if (t.negative) {
      out[n++] = '-';
    } else if (after_negative) {
      out[n++] = '+';
    }
    n += write_clock(out + n, t);
  }
  return n;
}

// Differs from format_interval in spelling out "month", keeping -1 singular and never adding a
// plus sign.
std::size_t format_engine_interval(char* out, std::int32_t months, std::int32_t days,
                                   std::int64_t micros) {
  std::size_t n = 0;
  auto part = [&](std::int64_t value, std::string_view unit) {
    if (value == 0) return;
    if (n != 0) out[n++] = ' ';
    n += write_i64(out + n, value);
    out[n++] = ' ';
    std::memcpy(out + n, unit.data(), unit.size());
    n += unit.size();
    if (value != 1 && value != -1) out[n++] = 's';
  };
  part(months / 12, "year");
  part(months % 12, "month");
  part(days, "day");
  if (micros != 0) {
    const IntervalTime t = split_time(micros);
    if (n != 0) out[n++] = ' ';
    if (t.negative) out[n++] = '-';
    n += write_clock(out + n, t);
  } else if (n == 0) {
    std::memcpy(out, "00:00:00", 8);
    n = 8;
  }
  return n;
}

std::size_t format_date(char* out, std::int64_t days) {
  Civil c = civil_from_days(days);
  std::size_t n = 0;
  std::int64_t y = c.year;
  // The sign is written apart because the padding width would count it: year -44 has to read
  // "-0044".
  if (y < 0) {
    out[n++] = '-';
    y = -y;
  }
  auto r = fmt::format_to_n(out + n, 24, "{:04}", y);
  n += r.size;
  out[n++] = '-';
  two(out + n, c.month);
  n += 2;
  out[n++] = '-';
  two(out + n, c.day);
  n += 2;
  return n;
}

// Negative input is taken as midnight. Whole seconds get no fraction; otherwise half a second is
// ".5" with trim and ".500000" without.
std::size_t format_time(char* out, std::int64_t us, bool trim) {
  if (us < 0) us = 0;
  std::int64_t hours = us / 3600000000LL;
  us -= hours * 3600000000LL;
  unsigned minutes = static_cast<unsigned>(us / 60000000LL);
  us -= static_cast<std::int64_t>(minutes) * 60000000LL;
  unsigned seconds = static_cast<unsigned>(us / 1000000LL);
  unsigned micros = static_cast<unsigned>(us - static_cast<std::int64_t>(seconds) * 1000000LL);
  std::size_t n = 0;
  if (hours < 100) {
    two(out, static_cast<unsigned>(hours));
    n = 2;
  } else {
    n = fmt::format_to_n(out, 24, "{}", hours).size;
  }
  out[n++] = ':';
  two(out + n, minutes);
  n += 2;
  out[n++] = ':';
  two(out + n, seconds);
  n += 2;
  if (micros != 0) {
    out[n++] = '.';
    char frac[6];
    for (int i = 5; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + micros % 10);
      micros /= 10;
    }
    std::size_t len = 6;
    if (trim)
      while (len > 1 && frac[len - 1] == '0') --len;
    std::memcpy(out + n, frac, len);
    n += len;
  }
  return n;
}

std::size_t format_timestamp(char* out, std::int64_t unix_us) {
  // Rounding down keeps the remainder non-negative before 1970: -1 becomes day -1 and 86399999999,
  // written "1969-12-31 23:59:59.999999".
  std::int64_t days = floor_div(unix_us, 86400000000LL);
  std::int64_t rem = unix_us - days * 86400000000LL;
  std::size_t n = format_date(out, days);
  out[n++] = ' ';
  n += format_time(out + n, rem, true);
  return n;
}

// The two halves form one signed 128-bit integer. With scale 2, -5 has magnitude 5, whole part 0
// and fraction 5, giving "-0.05". Scale must not exceed 38, or the power of ten overflows.
std::size_t format_decimal(char* out, std::uint64_t low, std::int64_t high, unsigned scale) {
  __int128 v = static_cast<__int128>(
      (static_cast<unsigned __int128>(static_cast<std::uint64_t>(high)) << 64) | low);
  bool negative = v < 0;
  unsigned __int128 mag =
      negative ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v)
               : static_cast<unsigned __int128>(v);
  std::size_t n = 0;
  if (negative) out[n++] = '-';
  if (scale == 0) return n + write_u128(out + n, mag);
  unsigned __int128 p = 1;
  for (unsigned i = 0; i < scale; ++i) p *= 10;
  n += write_u128(out + n, mag / p);
  out[n++] = '.';
  unsigned __int128 frac = mag % p;
  char tmp[48];
  // Fills exactly scale digits from the right, which supplies the fraction's leading zeros.
  for (unsigned i = 0; i < scale; ++i) {
    tmp[scale - 1 - i] = static_cast<char>('0' + static_cast<int>(frac % 10));
    frac /= 10;
  }
  std::memcpy(out + n, tmp, scale);
  return n + scale;
}

// NaN and the infinities are handled first because PostgreSQL's spellings differ from fmt's.
std::size_t format_double(char* out, double v) {
  if (std::isnan(v)) {
    std::memcpy(out, "NaN", 3);
    return 3;
  }
  if (std::isinf(v)) {
    if (v < 0) {
      std::memcpy(out, "-Infinity", 9);
      return 9;
    }
    std::memcpy(out, "Infinity", 8);
    return 8;
  }
  return fmt::format_to_n(out, 40, "{}", v).size;
}

std::size_t format_float(char* out, float v) {
  if (std::isnan(v) || std::isinf(v)) return format_double(out, static_cast<double>(v));
  // Formatted as a float, not widened: 0.1f would otherwise show the extra digits of its double
  // value.
  return fmt::format_to_n(out, 40, "{}", v).size;
}

}  // namespace orvand::encode
