/*
 * Turns nanosecond UTC time points into text and back without a locale or time-zone database. Both
 * writers start from split, which breaks a time point into calendar date, time of day and the
 * nanoseconds within the second. The reader walks one position through the text with read_digits
 * and expect, and builds a time point only once the whole text is consumed and its ranges hold.
 */
#include "table_catalog/timestamps.hpp"

#include <fmt/format.h>

namespace rurezor::table_catalog {

namespace {

using namespace std::chrono;

struct Split {
  year_month_day date;
  hh_mm_ss<nanoseconds> time;
  std::int64_t nanos;
};

Split split(TimePoint t) {
  // floor rounds towards the past, so times before 1970 still get a non-negative time of day: one
  // nanosecond before the epoch becomes 1969-12-31 with 23:59:59 and 999999999 nanoseconds.
  const auto day = floor<days>(t);
  const auto in_day = t - day;
  return {year_month_day{day}, hh_mm_ss<nanoseconds>{in_day},
          static_cast<std::int64_t>((in_day % seconds{1}).count())};
}

// Needs exactly count digits; pos and out change only on success.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  out = value;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string format_timestamp(TimePoint t) {
  const auto s = split(t);
  // The division cuts rather than rounds: 1999 nanoseconds print as .000001.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", static_cast<int>(s.date.year()),
                     static_cast<unsigned>(s.date.month()), static_cast<unsigned>(s.date.day()),
                     s.time.hours().count(), s.time.minutes().count(), s.time.seconds().count(),
                     s.nanos / 1000);
}

std::string rfc3339(TimePoint t) {
  const auto s = split(t);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(s.date.year()),
                  static_cast<unsigned>(s.date.month()), static_cast<unsigned>(s.date.day()),
                  s.time.hours().count(), s.time.minutes().count(), s.time.seconds().count());
  if (s.nanos != 0) {
    // Picks the shortest exact width: 500000000 gives .500, 120000 gives .000120 and 1500 gives
    // .000001500.
    if (s.nanos % 1'000'000 == 0)
      out += fmt::format(".{:03}", s.nanos / 1'000'000);
    else if (s.nanos % 1000 == 0)
      out += fmt::format(".{:06}", s.nanos / 1000);
    else
      out += fmt::format(".{:09}", s.nanos);
  }
  out += "+00:00";
  return out;
}

std::expected<TimePoint, std::string> read_timestamp(std::string_view text) {
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!read_digits(text, pos, 4, y) || !expect(text, pos, '-') || !read_digits(text, pos, 2, mo) ||
      !expect(text, pos, '-') || !read_digits(text, pos, 2, d))
    return std::unexpected("expected a date YYYY-MM-DD");
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' '))
    return std::unexpected("expected 'T' or a blank between date and time");
  ++pos;
  if (!read_digits(text, pos, 2, h) || !expect(text, pos, ':') || !read_digits(text, pos, 2, mi) ||
      !expect(text, pos, ':') || !read_digits(text, pos, 2, sec))
    return std::unexpected("expected a time HH:MM:SS");
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Tested before the digit is added, so a tenth digit is refused even when it is zero.
      if (digits == 9) return std::unexpected("more than nine fraction digits");
      nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::unexpected("expected fraction digits after '.'");
    // Scales to nanoseconds: ".25" leaves 25 after two digits, and seven multiplications make it
    // 250000000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  // An offset counts as trailing text too, even "Z" or "+00:00".
  if (pos != text.size()) return std::unexpected("unexpected trailing characters");
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  // Second 60 is let through for leap seconds, and the sum below carries it over: 23:59:60 becomes
  // 00:00:00 of the next day.
  if (!date.ok() || h > 23 || mi > 59 || sec > 60)
    return std::unexpected("date or time out of range");
  return TimePoint{sys_days{date}} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{nanos};
}

TimePoint now_utc() {
  return time_point_cast<nanoseconds>(system_clock::now());
}

}  // namespace rurezor::table_catalog
