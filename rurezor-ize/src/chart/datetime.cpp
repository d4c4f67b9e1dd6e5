/*
 * Converts between date texts and seconds since 1970 UTC with integer calendar arithmetic and no
 * time zone database. Reading tries a table of layouts in order; each attempt walks the text with
 * a small cursor, checks the field ranges and subtracts the offset to reach UTC. Writing goes the
 * other way: it adds the offset, splits the seconds into days and a remainder, and turns the days
 * back into a date. The two day conversions are inverses of each other and count years from March,
 * which puts the leap day last.
 */
#include "chart/datetime.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace rurezor::chart {

// Shifts the count so that day 0 is 0000-03-01, then splits it into 400-year eras of 146097 days,
// the year in the era and the day in that year. For z = 0 the era is 4, the year 369 and the day
// 306, which is month index 10: January 1 of 1969 + 1 = 1970.
Civil civil_from_days(std::int64_t z) noexcept {
  z += 719468;
  // Division truncates toward zero, so negative values are shifted first to round down: z = -1
  // gives era -1 and day 146096 of it, never a negative day.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

namespace {

bool leap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// `m` must be 1 to 12, since it indexes the table; the caller tests the month before calling.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// A cursor over the text that reads fixed-width digit fields.
struct Reader {
  std::string_view s;
  std::size_t i = 0;

  // Reads exactly `n` ASCII digits. On failure neither the position nor `out` changes.
  bool digits(std::size_t n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    i += n;
    return true;
  }
  bool lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  [[nodiscard]] bool done() const { return i == s.size(); }
};

enum class Offset : std::uint8_t { None, Colon, Plain, Either };

// One layout: date, then optionally a separator, hours and minutes, seconds,
// a fraction and an offset, as the flags say.
struct Layout {
  char sep;  // 0: date only
  bool seconds;
  bool fraction;
  Offset offset;
  TimeKind kind;
};

// Since a layout must consume the whole text, the order matters only where several fit. A fraction
// is paired with a colon offset or with no offset, not with a plain one.
constexpr Layout kLayouts[] = {
    {' ', true, false, Offset::Colon, TimeKind::TimestampTz},
    {'T', true, false, Offset::Colon, TimeKind::TimestampTz},
    {' ', true, false, Offset::Plain, TimeKind::TimestampTz},
    {'T', true, false, Offset::Plain, TimeKind::TimestampTz},
    {' ', true, true, Offset::Colon, TimeKind::TimestampTz},
    {'T', true, true, Offset::Colon, TimeKind::TimestampTz},
    {' ', true, false, Offset::None, TimeKind::Timestamp},
    {'T', true, false, Offset::None, TimeKind::Timestamp},
    {' ', true, true, Offset::None, TimeKind::Timestamp},
    {'T', true, true, Offset::None, TimeKind::Timestamp},
    {' ', false, false, Offset::None, TimeKind::Timestamp},
    {'T', false, false, Offset::None, TimeKind::Timestamp},
    {0, false, false, Offset::None, TimeKind::Date},
};

std::optional<ParsedDatetime> try_layout(std::string_view text, const Layout& l) {
  Reader r{text};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!r.digits(4, y) || !r.lit('-') || !r.digits(2, mo) || !r.lit('-') || !r.digits(2, d))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > days_in_month(y, mo))
    return std::nullopt;
  if (l.sep != 0) {
    if (!r.lit(l.sep) || !r.digits(2, h) || !r.lit(':') || !r.digits(2, mi)) return std::nullopt;
    if (h > 23 || mi > 59) return std::nullopt;
    if (l.seconds) {
      // Second 60 is accepted for leap seconds and simply added, so 23:59:60 becomes 00:00:00 of
      // the next day.
      if (!r.lit(':') || !r.digits(2, sec) || sec > 60) return std::nullopt;
    }
    // One to nine fraction digits are checked and skipped but not kept: "12:00:00.75" yields the
    // second 12:00:00. A missing fraction also passes.
    if (l.fraction && r.lit('.')) {
      std::size_t n = 0;
      while (r.i < text.size() && text[r.i] >= '0' && text[r.i] <= '9') {
        ++r.i;
        ++n;
      }
      if (n == 0 || n > 9) return std::nullopt;
    }
  }
  std::int32_t offset = 0;
  if (l.offset != Offset::None) {
    int sign = 0;
    if (r.lit('+'))
      sign = 1;
    else if (r.lit('-'))
      sign = -1;
    else
      return std::nullopt;
    int oh = 0, om = 0;
    if (!r.digits(2, oh)) return std::nullopt;
    const bool colon = r.lit(':');
    if (l.offset == Offset::Colon && !colon) return std::nullopt;
    if (l.offset == Offset::Plain && colon) return std::nullopt;
    if (!r.digits(2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
  }
  if (!r.done()) return std::nullopt;
  const std::int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // A local time east of UTC is ahead of it, so the offset is subtracted: "2024-01-01
  // 02:00:00+02:00" gives 19723 * 86400 = 1704067200, midnight UTC.
  const std::int64_t secs = days * 86400 + h * 3600 + mi * 60 + sec - offset;
  return ParsedDatetime{l.kind, offset, static_cast<double>(secs)};
}

}  // namespace

// January and February count as months 10 and 11 of the previous March-based year. For 2000-02-29
// the year becomes 1999, the day of the year 365 and the day of the era 146096, giving 11016.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<ParsedDatetime> parse_chart_datetime(std::string_view text) {
  for (const auto& layout : kLayouts)
    if (auto p = try_layout(text, layout)) return p;
  return std::nullopt;
}

std::string format_chart_datetime(double value, TimeKind kind, std::int32_t offset_seconds) {
  if (!std::isfinite(value)) return {};
  const double rounded = std::round(value);
  // Tested before the cast, because converting a double that does not fit an int64 is undefined.
  if (rounded < kFirstLabelSecond || rounded > kLastLabelSecond) return {};
  std::int64_t s = static_cast<std::int64_t>(rounded);
  if (kind == TimeKind::TimestampTz) {
    if (offset_seconds <= -86400 || offset_seconds >= 86400) return {};
    s += offset_seconds;
  }
  // Rounds down for times before 1970 so the remainder stays within 0 to 86399: s = -1 gives day
  // -1 and remainder 86399, which prints as 1969-12-31 23:59:59.
  const std::int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  const std::int64_t rem = s - days * 86400;
  const Civil c = civil_from_days(days);
  if (kind == TimeKind::Date) return fmt::format("{:04}-{:02}-{:02}", c.y, c.m, c.d);
  const auto hh = rem / 3600, mm = (rem % 3600) / 60, ss = rem % 60;
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.y, c.m, c.d, hh, mm, ss);
  if (kind == TimeKind::TimestampTz) {
    // The sign is written separately because dividing -1800 by 3600 gives 0 and would lose it;
    // this way it prints "-00:30".
    const int a = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    out += fmt::format("{}{:02}:{:02}", offset_seconds < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return out;
}

}  // namespace rurezor::chart
