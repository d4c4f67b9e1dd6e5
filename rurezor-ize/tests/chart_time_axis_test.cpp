// Time axes: ticks on calendar boundaries of the axis's own clock, labelled
// in the axis's kind, and what a rendered chart shows of them.

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "chart/datetime.hpp"
#include "chart/render.hpp"
#include "chart/time_ticks.hpp"

namespace rurezor::chart {
namespace {

// The tick labels of an axis over the data from `first` to `last`, padded the
// way line and scatter charts pad it, in the kind and offset of `first`.
std::vector<std::string> labels_of(const char* first, const char* last, std::size_t target) {
  const auto a = parse_chart_datetime(first);
  const auto b = parse_chart_datetime(last);
  // A date that does not parse yields a list that matches no expected one, so the case fails by
  // comparison instead of reading an empty result.
  if (!a || !b) return {"unparsed"};
  double lo = a->seconds, hi = b->seconds;
  // Equal ends are pulled one second apart. That is why the single instant at 12:00:00 also
  // expects a tick at 12:00:01, while a single date still gets one label.
  if (std::fabs(hi - lo) < 1e-12) hi = lo + 1;
  // Five percent on both sides can bring in a tick beyond the data. From 2000-01-01 to 2004-12-01
  // are 1796 days, so the axis runs about 90 days further and reaches 2005-01-01.
  const double pad = std::fabs(hi - lo) * 0.05 + 1e-9;
  std::vector<std::string> out;
  for (double t : time_ticks(lo - pad, hi + pad, target, a->kind, a->offset_seconds))
    out.push_back(format_chart_datetime(t, a->kind, a->offset_seconds));
  return out;
}

struct AxisCase {
  const char* what;
  const char* first;
  const char* last;
  // A goal, not an exact count: a target of 10 yields eleven half years, nine quarters or seven
  // steps of five years below.
  std::size_t target;
  std::vector<std::string> ticks;
};

TEST(ChartTimeAxis, TicksFallOnCalendarBoundaries) {
  // Steps are anchored to the calendar and not to the first value. 2024-01-01 is a Monday inside
  // its range, yet the fortnights start on 2024-01-08; the evening from 08:00 gets its first tick
  // at 09:00, a multiple of three hours. With +05:45, ten-minute steps counted in UTC would fall
  // on 10:05, so the round local times show that the axis's own offset is applied.
  const AxisCase cases[] = {
      {"five years of months: half years",
       "2000-01-01",
       "2004-12-01",
       10,
       {"2000-01-01", "2000-07-01", "2001-01-01", "2001-07-01", "2002-01-01", "2002-07-01",
        "2003-01-01", "2003-07-01", "2004-01-01", "2004-07-01", "2005-01-01"}},
      {"two years of months: quarters",
       "2011-01-01",
       "2012-12-01",
       10,
       {"2011-01-01", "2011-04-01", "2011-07-01", "2011-10-01", "2012-01-01", "2012-04-01",
        "2012-07-01", "2012-10-01", "2013-01-01"}},
      {"decades of years: five years",
       "1990-01-01",
       "2023-01-01",
       10,
       {"1990-01-01", "1995-01-01", "2000-01-01", "2005-01-01", "2010-01-01", "2015-01-01",
        "2020-01-01"}},
      {"a quarter of days: fortnights of Mondays",
       "2024-01-01",
       "2024-03-31",
       10,
       {"2024-01-08", "2024-01-22", "2024-02-05", "2024-02-19", "2024-03-04", "2024-03-18",
        "2024-04-01"}},
      {"a year end in days",
       "2023-12-28",
       "2024-01-03",
       10,
       {"2023-12-28", "2023-12-29", "2023-12-30", "2023-12-31", "2024-01-01", "2024-01-02",
        "2024-01-03"}},
      {"a leap day in days",
       "2024-02-27",
       "2024-03-02",
       10,
       {"2024-02-27", "2024-02-28", "2024-02-29", "2024-03-01", "2024-03-02"}},
      {"a single date", "2024-02-29", "2024-02-29", 10, {"2024-02-29"}},
      {"a week of hours: days",
       "2024-03-01 00:00:00",
       "2024-03-07 23:00:00",
       5,
       {"2024-03-02 00:00:00", "2024-03-04 00:00:00", "2024-03-06 00:00:00",
        "2024-03-08 00:00:00"}},
      {"across a leap day in hours: half days",
       "2024-02-28 18:00:00",
       "2024-03-01 06:00:00",
       5,
       {"2024-02-29 00:00:00", "2024-02-29 12:00:00", "2024-03-01 00:00:00"}},
      {"an evening in hours: three hours",
       "2024-03-01 08:00:00",
       "2024-03-01 20:00:00",
       5,
       {"2024-03-01 09:00:00", "2024-03-01 12:00:00", "2024-03-01 15:00:00",
        "2024-03-01 18:00:00"}},
      {"minutes in the value's own clock",
       "2024-03-01 10:00:00+05:45",
       "2024-03-01 10:40:00+05:45",
       5,
       {"2024-03-01 10:00:00+05:45", "2024-03-01 10:10:00+05:45", "2024-03-01 10:20:00+05:45",
        "2024-03-01 10:30:00+05:45", "2024-03-01 10:40:00+05:45"}},
      {"seconds",
       "2024-03-01 12:00:00",
       "2024-03-01 12:00:40",
       5,
       {"2024-03-01 12:00:00", "2024-03-01 12:00:10", "2024-03-01 12:00:20", "2024-03-01 12:00:30",
        "2024-03-01 12:00:40"}},
      {"a single instant",
       "2024-03-01 12:00:00",
       "2024-03-01 12:00:00",
       5,
       {"2024-03-01 12:00:00", "2024-03-01 12:00:01"}},
      {"months across a year end west of UTC",
       "2023-11-01 00:00:00-05:00",
       "2024-02-01 00:00:00-05:00",
       5,
       {"2023-11-01 00:00:00-05:00", "2023-12-01 00:00:00-05:00", "2024-01-01 00:00:00-05:00",
        "2024-02-01 00:00:00-05:00"}},
      {"days start at the offset's midnight",
       "2024-01-01 06:00:00+09:00",
       "2024-01-04 18:00:00+09:00",
       5,
       {"2024-01-02 00:00:00+09:00", "2024-01-03 00:00:00+09:00", "2024-01-04 00:00:00+09:00"}},
  };
  for (const auto& c : cases) EXPECT_EQ(labels_of(c.first, c.last, c.target), c.ticks) << c.what;
}

TEST(ChartTimeAxis, RangesWithoutLabelsGiveNoTicks) {
  // Unusable input gives an empty list and no error: an end that is not finite, reversed ends, a
  // target of zero, or years far beyond four digits.
  EXPECT_TRUE(time_ticks(NAN, 10, 5, TimeKind::Timestamp, 0).empty());
  EXPECT_TRUE(time_ticks(0, INFINITY, 5, TimeKind::Timestamp, 0).empty());
  EXPECT_TRUE(time_ticks(10, 0, 5, TimeKind::Timestamp, 0).empty());
  EXPECT_TRUE(time_ticks(0, 10, 0, TimeKind::Timestamp, 0).empty());
  EXPECT_TRUE(time_ticks(1e15, 2e15, 5, TimeKind::Date, 0).empty());
  // Half a second between two whole ones, or a day without its midnight.
  EXPECT_TRUE(time_ticks(0.2, 0.7, 5, TimeKind::Timestamp, 0).empty());
  EXPECT_TRUE(time_ticks(3600, 7200, 5, TimeKind::Date, 0).empty());
  // A range wider than the labels' calendar keeps to the years that have labels.
  const auto wide = time_ticks(-1e13, 1e13, 10, TimeKind::Date, 0);
  ASSERT_FALSE(wide.empty());
  // The ends lie hundreds of thousands of years out, so the first tick is the earliest year with a
  // label. The last is 9000 and not 9999 because ticks stay on round years, and 10000 would need a
  // fifth digit.
  EXPECT_EQ(format_chart_datetime(wide.front(), TimeKind::Date, 0), "0000-01-01");
  EXPECT_EQ(format_chart_datetime(wide.back(), TimeKind::Date, 0), "9000-01-01");
}

// The x tick texts of a rendered SVG chart: every text of the date layouts.
std::vector<std::string> svg_time_texts(const std::string& svg) {
  // Captures from the date up to the closing tag, so a time and an offset are included. A title or
  // series name starting with a date would match as well; the charts below have neither.
  static const std::regex text(">(\\d{4}-\\d\\d-\\d\\d[^<]*)</text>");
  std::vector<std::string> out;
  // The iterator refers to both the text and the expression, so neither may be a temporary here.
  for (std::sregex_iterator it(svg.begin(), svg.end(), text), end; it != end; ++it)
    out.push_back((*it)[1]);
  return out;
}

struct ChartCase {
  ChartType type;
  // Become the "t" column one row each, with the row's index as its value in "v".
  std::vector<const char*> xs;
  std::vector<std::string> ticks;
};

TEST(ChartTimeAxis, RenderedChartsShowCalendarTicks) {
  // The padding shows here too. The scatter data run from 09:15 to 17:40, and five percent of
  // those 505 minutes is about 25, so the axis covers 08:50 to 18:05 and takes in both 09:00 and
  // 18:00. In the last case the half days follow the +05:30 clock.
  const ChartCase cases[] = {
      {ChartType::Line,
       {"2000-01-01", "2000-06-01", "2001-03-01", "2002-12-01"},
       // The axis ends short of the legend, so even the last tick's label fits.
       {"2000-01-01", "2000-07-01", "2001-01-01", "2001-07-01", "2002-01-01", "2002-07-01",
        "2003-01-01"}},
      {ChartType::Scatter,
       {"2024-03-01 09:15:00", "2024-03-01 17:40:00"},
       {"2024-03-01 09:00:00", "2024-03-01 12:00:00", "2024-03-01 15:00:00",
        "2024-03-01 18:00:00"}},
      {ChartType::Line,
       {"2024-01-01 23:30:00+05:30", "2024-01-03 02:00:00+05:30"},
       {"2024-01-02 00:00:00+05:30", "2024-01-02 12:00:00+05:30", "2024-01-03 00:00:00+05:30"}},
  };
  for (const auto& c : cases) {
    std::vector<Json> rows;
    for (std::size_t i = 0; i < c.xs.size(); ++i)
      rows.push_back(Json{{"t", c.xs[i]}, {"v", static_cast<double>(i)}});
    ChartRequest request;
    request.chart_type = c.type;
    request.format = ChartFormat::Svg;
    request.x = "t";
    request.y = "v";
    auto svg = render_chart(rows, rows.size(), request);
    ASSERT_TRUE(svg) << svg.error().message;
    // Compares the whole list in document order, so a missing, extra or misplaced label fails; the
    // first x value tells which case it was.
    EXPECT_EQ(svg_time_texts(std::string(svg->bytes.begin(), svg->bytes.end())), c.ticks)
        << c.xs.front();
  }
}

}  // namespace
}  // namespace rurezor::chart
