// Where a chart's parts land on the canvas: the legend box over no mark, the
// y-axis description clear of the tick labels, bar axes that fit their values,
// read back from the SVG image and checked once more on the PNG of the same
// chart.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "chart/render.hpp"
#include "chart/text_metrics.hpp"
#include "chart_png_pixels.hpp"

namespace rurezor::chart {
namespace {

// Holds edges rather than a size. Intersecting two rectangles that lie apart gives crossed edges,
// which empty() reports: x 0 to 10 against x 20 to 30 becomes x0 = 20, x1 = 10.
struct Rect {
  double x0, y0, x1, y1;
  [[nodiscard]] Rect intersect(const Rect& o) const {
    return {std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
  }
  // Rectangles that only share an edge count as empty, so touching is not overlapping. Written as
  // a negation so that a NaN edge, from an attribute attr() did not find, also gives empty.
  [[nodiscard]] bool empty() const { return !(x1 > x0 && y1 > y0); }
  [[nodiscard]] Rect grown(double d) const { return {x0 - d, y0 - d, x1 + d, y1 + d}; }
};

// The centre line of a stroke; the paint reaches half_width to either side of it.
struct Segment {
  double x0, y0, x1, y1, half_width;
};
struct Circle {
  double cx, cy, r;
};
// x and y are the element's own attributes. For a vertical text they are offsets in the turned
// frame, so they give a place on the canvas only together with rotated_at.
struct Text {
  double x = 0, y = 0, size = 0;
  std::optional<std::pair<double, double>> rotated_at;  // translate() of a vertical text
  std::string content;
};

// The SVG image read back: the writer puts one element on a line.
struct Layout {
  // The optional fields stay unset when read_svg meets no matching element, so tests must assert
  // them before dereferencing.
  std::optional<Rect> data_clip;
  std::optional<Rect> legend;
  std::vector<Rect> bars;
  std::vector<Segment> segments;
  std::vector<Circle> dots;
  std::vector<Text> texts;
  std::optional<double> y_axis_x;  // the vertical axis line
  double plot_top = 0, plot_bottom = 0;
};

// The space before the name keeps "x" from matching inside "cx". A missing attribute gives NAN,
// which makes any ordering or equality test on it false, so callers can compare without checking
// first.
double attr(const std::string& line, const char* name) {
  const std::regex re(std::string(" ") + name + "=\"([-0-9.]+)\"");
  std::smatch m;
  if (!std::regex_search(line, m, re)) return NAN;
  return std::stod(m[1]);
}

// "&amp;" is replaced last, so the escaped text "&amp;lt;" ends as "&lt;" and is not decoded a
// second time to "<".
std::string unescape(std::string s) {
  for (const auto& [from, to] :
       {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}}) {
    // The search resumes one past the replacement, so an ampersand just produced is not taken as
    // the start of another entity.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1))
      s.replace(at, std::string_view(from).size(), to);
  }
  return s;
}

// A single pass in document order, where the order of the checks matters: lines in the data group
// are consumed before the legend, axis and text checks, and once the legend box is seen neither an
// axis nor texts are taken, which keeps the series names out of texts.
Layout read_svg(const std::string& svg) {
  Layout out;
  std::istringstream in(svg);
  std::string line;
  // The opening clip-path group sets 0, an inner group raises it to 1, its end tag returns it to
  // 0, and the group's own end tag brings it to -1, which ends the data section.
  int depth = -1;  // nesting inside the data group, -1 outside it
  bool legend_seen = false;
  static const std::regex clip_re(
      "<clipPath id=\"clip\\d+\"><rect x=\"([-0-9.]+)\" y=\"([-0-9.]+)\" width=\"([-0-9.]+)\" "
      "height=\"([-0-9.]+)\"/>");
  static const std::regex text_re("<text (.*)>(.*)</text>");
  static const std::regex rotated_re("translate\\(([-0-9.]+),([-0-9.]+)\\) rotate\\(-90\\)");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, clip_re)) {
      const double x = std::stod(m[1]), y = std::stod(m[2]);
      out.data_clip = Rect{x, y, x + std::stod(m[3]), y + std::stod(m[4])};
      continue;
    }
    if (line.starts_with("<g clip-path=")) {
      depth = 0;
      continue;
    }
    if (depth >= 0) {
      if (line.starts_with("<g ")) {
        ++depth;
      } else if (line == "</g>") {
        --depth;
      } else if (line.starts_with("<rect") && line.find("fill=\"none\"") == std::string::npos) {
        // Rectangles with fill="none" were turned away by the condition above, so an outline is
        // not taken for a bar.
        const double x = attr(line, "x"), y = attr(line, "y");
        out.bars.push_back({x, y, x + attr(line, "width"), y + attr(line, "height")});
      } else if (line.starts_with("<circle")) {
        out.dots.push_back({attr(line, "cx"), attr(line, "cy"), attr(line, "r")});
      } else if (line.starts_with("<polyline")) {
        const double half = attr(line, "stroke-width") / 2;
        static const std::regex pt("([-0-9.]+),([-0-9.]+)");
        // Cut from "points=" on, so that a number pair in an earlier attribute can't be read as a
        // vertex.
        const auto points = line.substr(line.find("points="));
        std::vector<std::pair<double, double>> pts;
        for (std::sregex_iterator it(points.begin(), points.end(), pt), end; it != end; ++it)
          pts.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]));
        // n points make n - 1 segments; a polyline with a single point adds none.
        for (std::size_t i = 1; i < pts.size(); ++i)
          out.segments.push_back(
              {pts[i - 1].first, pts[i - 1].second, pts[i].first, pts[i].second, half});
      }
      continue;
    }
    if (line.starts_with("<rect") &&
        line.find("fill=\"#ffffff\" fill-opacity=\"0.9\"") != std::string::npos) {
      // The legend is known only by its fill and opacity, and only outside the data group. A
      // change to either in the writer must be repeated in this check.
      const double x = attr(line, "x"), y = attr(line, "y");
      out.legend = Rect{x, y, x + attr(line, "width"), y + attr(line, "height")};
      legend_seen = true;
      continue;
    }
    if (!legend_seen && !out.y_axis_x && line.starts_with("<line") &&
        line.find("stroke=\"#000000\"") != std::string::npos &&
        attr(line, "x1") == attr(line, "x2") && attr(line, "y2") - attr(line, "y1") > 50) {
      // The first black vertical line longer than 50 px is taken as the axis, which passes over
      // short strokes such as tick marks. Its ends also give the vertical span used to pick out
      // the tick labels.
      out.y_axis_x = attr(line, "x1");
      out.plot_top = attr(line, "y1");
      out.plot_bottom = attr(line, "y2");
      continue;
    }
    if (!legend_seen && std::regex_search(line, m, text_re)) {
      // The captured attributes begin right after "<text ", so the space is put back; without it
      // attr() would miss the first one.
      const std::string attrs = " " + m[1].str();
      Text t;
      t.x = attr(attrs, "x");
      t.y = attr(attrs, "y");
      t.size = attr(attrs, "font-size");
      t.content = unescape(m[2]);
      std::smatch r;
      if (std::regex_search(attrs, r, rotated_re))
        t.rotated_at = std::pair{std::stod(r[1]), std::stod(r[2])};
      out.texts.push_back(std::move(t));
    }
  }
  return out;
}

// Font metrics as the canvases use them.
class Metrics {
 public:
  // Measuring text needs a cairo context but no drawing, so a surface of one pixel is enough.
  Metrics()
      : surface_(cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1)), cr_(cairo_create(surface_)) {}
  ~Metrics() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
  }
  // Both handles are owned here, and a copy would release them a second time.
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The box a horizontal text covers, from its baseline start (x, y).
  Rect box(const Text& t) {
    // SVG places text by its baseline while the measured height runs from the top of the font, so
    // the box starts one ascent above y.
    const TextSize ts = measure_text(cr_, t.content, t.size);
    const double ascent = font_ascent(cr_, t.size);
    return {t.x, t.y - ascent, t.x + ts.width, t.y - ascent + ts.height};
  }
  // The columns a vertical text covers: turned a quarter anticlockwise about
  // its anchor, its ascent lies to the left of the baseline and its descent
  // to the right.
  std::pair<double, double> columns(const Text& t) {
    const TextSize ts = measure_text(cr_, t.content, t.size);
    const double ascent = font_ascent(cr_, t.size);
    // rotate(-90) sends a local (x, y) to (y, -x), so the text's y shifts the baseline sideways.
    // With translate(20,200), y = 4, ascent 11 and height 14, the baseline is column 24 and the
    // text covers 13 to 27. The caller must have checked rotated_at.
    const double baseline = t.rotated_at->first + t.y;
    return {baseline - ascent, baseline - ascent + ts.height};
  }

 private:
  // Declared before cr_ because members are initialised in this order and the context is created
  // from the surface.
  cairo_surface_t* surface_;
  cairo_t* cr_;
};

// True when some stretch of the centre line lies in the rectangle. For (0,5) to (10,5) against x 4
// to 6, y 0 to 10, the line enters at t0 = 0.4 and leaves at t1 = 0.6, so it meets.
bool segment_meets(const Segment& s, const Rect& r) {
  if (r.empty()) return false;
  // Liang–Barsky: clip the segment to the rectangle.
  double t0 = 0, t1 = 1;
  const double dx = s.x1 - s.x0, dy = s.y1 - s.y0;
  for (const auto& [p, q] :
       {std::pair{-dx, s.x0 - r.x0}, {dx, r.x1 - s.x0}, {-dy, s.y0 - r.y0}, {dy, r.y1 - s.y0}}) {
    // The segment runs parallel to this edge: it is either wholly outside it, or the edge sets no
    // limit on t. This also avoids dividing by zero.
    if (p == 0) {
      if (q < 0) return false;
    } else {
      // A negative p means the line is entering across this edge and raises t0; a positive p means
      // it is leaving and lowers t1.
      const double t = q / p;
      if (p < 0)
        t0 = std::max(t0, t);
      else
        t1 = std::min(t1, t);
    }
  }
  // Strict, so a segment that merely touches a corner does not count.
  return t0 < t1;
}

bool circle_meets(const Circle& c, const Rect& r) {
  // Must come before the clamp, whose result is undefined when the lower bound exceeds the upper,
  // as in a crossed rectangle.
  if (r.empty()) return false;
  // The nearest point of the rectangle to the centre; it is the centre itself when that lies
  // inside, giving distance 0.
  const double nx = std::clamp(c.cx, r.x0, r.x1), ny = std::clamp(c.cy, r.y0, r.y1);
  return std::hypot(c.cx - nx, c.cy - ny) < c.r;
}

Json rows_of(const char* text) {
  return Json::parse(text);
}

// One chart to lay out. The text fields are borrowed pointers, so what they point to must outlive
// the case; tweak changes the request just before rendering and does nothing by default.
struct Case {
  const char* name;
  ChartType type;
  const char* rows;
  const char* x;
  const char* y;
  std::optional<std::string> series;
  std::function<void(ChartRequest&)> tweak = [](ChartRequest&) {};
};

// Two shares that meet at the right edge, halfway up: where the legend sits.
std::string crossing_shares(bool dates) {
  std::string out = "[";
  // Share a rises from 0.30 and b falls from 0.70; at i = 20 both are 0.50, so the lines end on
  // the same point.
  for (int i = 0; i <= 20; ++i) {
    const std::string x = dates ? fmt::format("\"{}-01-01\"", 2000 + i) : std::to_string(2000 + i);
    out += fmt::format("{}{{\"year\":{},\"who\":\"a\",\"share\":{}}},", i ? "," : "", x,
                       0.3 + 0.01 * i);
    out += fmt::format("{{\"year\":{},\"who\":\"b\",\"share\":{}}}", x, 0.7 - 0.01 * i);
  }
  return out + "]";
}

// Kept at namespace scope because cases() stores their c_str() pointers in a static vector, which
// a temporary string would leave dangling.
const std::string kShares = crossing_shares(false);
const std::string kShareDates = crossing_shares(true);

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // The readme's example: SELECT region, SUM(amount) AS total FROM sales GROUP BY region.
      {"sales_by_region", ChartType::Bar,
       R"([{"region":"east","total":41250.5},{"region":"north","total":38900},
           {"region":"south","total":52310.25},{"region":"west","total":61780}])",
       "region", "total", std::nullopt},
      {"bar_two_series", ChartType::Bar,
       R"([{"q":"Q1","yr":"2023","v":10},{"q":"Q2","yr":"2023","v":14},{"q":"Q3","yr":"2023","v":12},
           {"q":"Q1","yr":"2024","v":11},{"q":"Q2","yr":"2024","v":16},{"q":"Q3","yr":"2024","v":13}])",
       "q", "v", "yr"},
      {"bar_numeric_x", ChartType::Bar,
       R"([{"k":1,"v":3},{"k":2,"v":5},{"k":3,"v":4},{"k":4,"v":6}])", "k", "v", std::nullopt,
       [](ChartRequest& r) { r.x_as_category = false; }},
      {"bar_eight_digits", ChartType::Bar,
       R"([{"kind":"flood","deaths":61000000},{"kind":"drought","deaths":12000000},
           {"kind":"quake","deaths":29000000}])",
       "kind", "deaths", std::nullopt},
      {"line_shares_meet_right", ChartType::Line, kShares.c_str(), "year", "share", "who"},
      {"line_dates_meet_right", ChartType::Line, kShareDates.c_str(), "year", "share", "who"},
      {"line_categories", ChartType::Line,
       R"([{"m":"jan","s":"x","v":5},{"m":"feb","s":"x","v":7},{"m":"mar","s":"x","v":6},
           {"m":"jan","s":"y","v":9},{"m":"feb","s":"y","v":4},{"m":"mar","s":"y","v":6.5}])",
       "m", "v", "s"},
      {"line_seven_digits", ChartType::Line,
       R"([{"t":1,"v":6000000},{"t":2,"v":6400000},{"t":3,"v":5800000},{"t":4,"v":6100000}])", "t",
       "v", std::nullopt},
      {"scatter_right_middle", ChartType::Scatter,
       R"([{"a":0,"b":0,"g":"p"},{"a":10,"b":10,"g":"p"},{"a":10,"b":5,"g":"q"},
           {"a":9.6,"b":5.2,"g":"q"},{"a":9.8,"b":4.7,"g":"p"}])",
       "a", "b", "g"},
      {"scatter_fixed_x_range", ChartType::Scatter,
       R"([{"a":0,"b":0},{"a":100,"b":50},{"a":100,"b":52},{"a":50,"b":100}])", "a", "b",
       std::nullopt,
       [](ChartRequest& r) {
         // The range ends exactly at the largest x, so two points sit on the right edge near
         // mid-height, with no margin beyond them.
         r.x_range = std::pair{0.0, 100.0};
       }},
      {"scatter_label_points", ChartType::Scatter,
       R"([{"a":1,"b":2,"c":"Japan"},{"a":9,"b":5,"c":"Chile"},{"a":5,"b":9,"c":"Kenya"}])", "a",
       "b", "c", [](ChartRequest& r) { r.label_points = true; }},
      {"histogram", ChartType::Histogram, R"([{"v":1},{"v":2},{"v":2},{"v":3},{"v":7000000}])", "v",
       "v", std::nullopt},
  };
  return all;
}

Result<RenderedChart> render(const Case& c, ChartFormat format) {
  const Json rows = rows_of(c.rows);
  const std::vector<Json> list(rows.begin(), rows.end());
  ChartRequest r;
  r.chart_type = c.type;
  r.format = format;
  r.x = c.x;
  r.y = c.y;
  r.series = c.series;
  // Applied last, so a case can override any field set above.
  c.tweak(r);
  return render_chart(list, list.size(), r);
}

// Packs the channels as 0xRRGGBB, the order in which the PNG test takes pixels apart: 255, 127, 14
// gives 0xff7f0e.
std::uint32_t rgb(Rgb c) {
  return (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b;
}

TEST(ChartLayout, LegendCoversNoMarkAndLabelsKeepApart) {
  Metrics metrics;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto svg = render(c, ChartFormat::Svg);
    ASSERT_TRUE(svg) << svg.error().message;
    const Layout l = read_svg(std::string(svg->bytes.begin(), svg->bytes.end()));
    ASSERT_TRUE(l.data_clip && l.y_axis_x);

    // A chart without a series column is still expected to carry a legend; only the histogram and
    // the point-label case go without. The name is compared as a string_view because comparing two
    // char pointers would compare addresses.
    const bool has_legend =
        c.type != ChartType::Histogram && c.name != std::string_view("scatter_label_points");
    ASSERT_EQ(l.legend.has_value(), has_legend);
    if (l.legend) {
      // What the data group shows of each mark, against the box.
      const Rect shown = l.data_clip->intersect(*l.legend);
      // Bars are cut to the visible part of the box, since what the clip hides can't be covered.
      for (const auto& b : l.bars) EXPECT_TRUE(b.intersect(shown).empty()) << b.x0 << "," << b.y0;
      // The box is widened by half the stroke so that the centre line can stand for the painted
      // line: with half_width 1.5, a box from x 600 to 700 is tested as 598.5 to 701.5. It is
      // clipped after growing, so the margin does not reach outside the data area.
      for (const auto& s : l.segments)
        EXPECT_FALSE(segment_meets(s, l.data_clip->intersect(l.legend->grown(s.half_width))))
            << s.x0 << "," << s.y0 << " " << s.x1 << "," << s.y1;
      for (const auto& d : l.dots) EXPECT_FALSE(circle_meets(d, shown)) << d.cx << "," << d.cy;
    } else {
      // Without a legend the data keeps the whole width of the plotting area.
      EXPECT_EQ(l.data_clip->x1, 800 - 10);
    }
    // Point labels stand clear of any legend too (charts with them have none).
    for (const auto& t : l.texts) {
      if (t.size != 11) continue;
      ASSERT_FALSE(l.legend);
    }

    // The rotated y-axis description, and the y tick labels left of the axis.
    std::optional<std::pair<double, double>> desc;
    // Starts at infinity so that the first label sets it; the later assertion on tick_labels
    // ensures that it was set.
    double labels_left = INFINITY;
    std::size_t tick_labels = 0;
    for (const auto& t : l.texts) {
      if (t.rotated_at) {
        desc = metrics.columns(t);
        continue;
      }
      // Tick labels are told apart by font size 12, a start left of the axis and a baseline within
      // 10 px of the axis span. The slack admits the labels at both ends, whose baselines need not
      // fall between the axis ends.
      if (t.size != 12 || t.x >= *l.y_axis_x || t.y < l.plot_top - 10 || t.y > l.plot_bottom + 10)
        continue;
      const Rect box = metrics.box(t);
      labels_left = std::min(labels_left, box.x0);
      ++tick_labels;
      EXPECT_LE(box.x1, *l.y_axis_x) << t.content;
    }
    ASSERT_TRUE(desc);
    ASSERT_GT(tick_labels, 1u);
    // The description must lie between the canvas edge at 0 and the leftmost tick label, so both
    // of its sides are checked.
    EXPECT_GE(desc->first, 0);
    EXPECT_LT(desc->second, labels_left) << "the y-axis description meets a tick label";
  }
}

TEST(ChartLayout, PngLegendHoldsNoSeriesColourOutsideItsGlyphs) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto svg = render(c, ChartFormat::Svg);
    auto png = render(c, ChartFormat::Png);
    ASSERT_TRUE(svg && png);
    // The box position comes from the SVG and is used on the PNG's pixels, which works only while
    // both formats share one layout and one scale. The width assertion guards the scale.
    const Layout l = read_svg(std::string(svg->bytes.begin(), svg->bytes.end()));
    if (!l.legend) continue;
    const Pixels pixels = decode_png(png->bytes);
    ASSERT_EQ(pixels.width, 800);
    // Inside the border, leaving out the glyph column (10 px in, 16 px wide
    // at most): white, grey grid showing through, black and grey text only.
    // A series colour, or its tint through the box, is not grey.
    const Rect inner{l.legend->x0 + 2, l.legend->y0 + 2, l.legend->x1 - 2, l.legend->y1 - 2};
    const double glyph_from = l.legend->x0 + 10 - 2, glyph_to = l.legend->x0 + 10 + 16 + 2;
    // Counted over the whole box and asserted once, so a failure reports one number instead of one
    // message per pixel.
    std::size_t tinted = 0;
    for (int y = static_cast<int>(std::ceil(inner.y0)); y < static_cast<int>(inner.y1); ++y)
      for (int x = static_cast<int>(std::ceil(inner.x0)); x < static_cast<int>(inner.x1); ++x) {
        if (x >= glyph_from && x <= glyph_to) continue;
        const std::uint32_t p = pixels.at(x, y);
        const int r = static_cast<int>(p >> 16), g = static_cast<int>((p >> 8) & 0xff),
                  b = static_cast<int>(p & 0xff);
        // Grey has equal channels, and 3 allows for rounding. A colour of 31, 119, 180 under white
        // at 0.9 opacity becomes about 233, 241, 248, a spread of 15, so even a tint is caught.
        if (std::max({r, g, b}) - std::min({r, g, b}) > 3) ++tinted;
      }
    EXPECT_EQ(tinted, 0u);
    // The glyphs themselves are there, in the series colours.
    EXPECT_EQ(
        pixels.at(static_cast<int>(l.legend->x0 + 10 + 6), static_cast<int>(l.legend->y0 + 10 + 7)),
        rgb(palette_color(0)));
  }
}

// The y axis that a bar chart's bars imply: the value at the plot's top and
// bottom edges, from the first bar's pixels per unit.
std::pair<double, double> bar_axis(const Layout& l, double first_value) {
  // Needs at least one bar and a non-zero first_value, which must be the value of the bar drawn
  // first.
  const Rect& bar = l.bars.front();
  const double per_unit = (bar.y1 - bar.y0) / std::fabs(first_value);
  // Canvas y grows downwards, so a positive bar stands on zero with its lower edge and a negative
  // one hangs from it. For value 0.10 drawn from y 200 to 300 in a clip from 50 to 320, one unit
  // is 1000 px and the result is {-0.02, 0.25}, the bottom value first.
  const double zero = first_value >= 0 ? bar.y1 : bar.y0;
  return {(zero - l.data_clip->y1) / per_unit, (zero - l.data_clip->y0) / per_unit};
}

// Keeps document order, which the range test relies on to find the lowest label in front and the
// highest at the back. y_axis_x must be set.
std::vector<std::string> y_tick_labels(const Layout& l) {
  std::vector<std::string> out;
  for (const auto& t : l.texts)
    if (!t.rotated_at && t.size == 12 && t.x < *l.y_axis_x && t.y > l.plot_top - 10 &&
        t.y < l.plot_bottom + 10)
      out.push_back(t.content);
  return out;
}

TEST(ChartLayout, BarAxesFitTheirValuesAndTakeAFixedRange) {
  const Case rates{
      "rates", ChartType::Bar, R"([{"c":"a","r":0.10},{"c":"b","r":0.15},{"c":"c","r":0.20}])", "c",
      "r",     std::nullopt};
  // The bounds the axis must stay within, and the first and last tick label where the range is
  // fixed.
  struct Want {
    std::optional<std::pair<double, double>> y_range;
    double lo_at_least, hi_at_most;
    std::optional<std::pair<const char*, const char*>> ticks;
  };
  // With no range given, values up to 0.20 must get an axis inside -0.1 to 0.5; with 0 to 0.25
  // given, the axis must match it.
  for (const Want& w : {Want{std::nullopt, -0.1, 0.5, std::nullopt},
                        Want{std::pair{0.0, 0.25}, 0.0, 0.25, std::pair{"0.00", "0.25"}}}) {
    Case c = rates;
    c.tweak = [&](ChartRequest& r) { r.y_range = w.y_range; };
    auto svg = render(c, ChartFormat::Svg);
    ASSERT_TRUE(svg);
    const Layout l = read_svg(std::string(svg->bytes.begin(), svg->bytes.end()));
    ASSERT_FALSE(l.bars.empty());
    // 0.10 is the value of the first row in rates; the two must change together, or the scale
    // comes out wrong.
    const auto [lo, hi] = bar_axis(l, 0.10);
    // The tolerance absorbs rounding in the coordinates written to the SVG.
    EXPECT_GE(lo, w.lo_at_least - 1e-3);
    EXPECT_LE(hi, w.hi_at_most + 1e-3);
    if (!w.y_range) {
      EXPECT_LT(lo, 0);  // 0 stays inside the axis
    }
    if (w.ticks) {
      // Together with the bounds above, this pins both ends, so a fixed range gets no padding.
      EXPECT_NEAR(lo, 0, 1e-3);
      EXPECT_NEAR(hi, 0.25, 1e-3);
      const auto labels = y_tick_labels(l);
      ASSERT_FALSE(labels.empty());
      EXPECT_EQ(labels.front(), w.ticks->first);
      EXPECT_EQ(labels.back(), w.ticks->second);
    }
  }
}

}  // namespace
}  // namespace rurezor::chart
