// What a chart names and labels: the columns a call gives matched to the
// result, a label under every bar, a colour of its own for every series, and
// point labels clear of each other; read back from the SVG image, with the
// layout rules checked on their own where that is cheaper.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "chart/category_labels.hpp"
#include "chart/columns.hpp"
#include "chart/point_labels.hpp"
#include "chart/render.hpp"
#include "chart_png_pixels.hpp"

namespace rurezor::chart {
namespace {

using errors::ErrorCode;

// One text element read back from an SVG image. For turned text, x and y are the attributes as
// written, before the transform is applied, so they are not its place in the image.
struct SvgText {
  double x = 0, y = 0, size = 0;
  bool turned = false;
  std::string content;
};

std::string svg_of(const RenderedChart& chart) {
  return {chart.bytes.begin(), chart.bytes.end()};
}

std::vector<SvgText> texts_of(const std::string& svg) {
  // The pattern follows the renderer's attributes in their exact order and spelling. An element
  // written differently is skipped without an error, so a change to the SVG output shows up as
  // missing texts in these tests. The content is taken as it stands, with entities left undecoded.
  static const std::regex text_re(
      "<text x=\"([-0-9.]+)\" y=\"([-0-9.]+)\" font-family=\"sans-serif\" "
      "font-size=\"([0-9.]+)\" fill=\"#[0-9a-f]{6}\"( transform=\"[^\"]*\")?>([^<]*)</text>");
  std::vector<SvgText> out;
  for (std::sregex_iterator it(svg.begin(), svg.end(), text_re), end; it != end; ++it) {
    const auto& m = *it;
    // Group 4 is the optional transform; whether it took part in the match is what marks the text
    // as turned.
    out.push_back({std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), m[4].matched, m[5]});
  }
  return out;
}

std::vector<std::string> contents(const std::vector<SvgText>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) out.push_back(t.content);
  return out;
}

// Compares whole texts, so a label that was split over lines or shortened does not count as
// present.
bool has(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::vector<Json> rows_of(const std::string& text) {
  const Json parsed = Json::parse(text);
  return {parsed.begin(), parsed.end()};
}

// Both names must be non-null, since they are assigned to strings. A test that wants a column left
// out passes "" and resets the field afterwards.
ChartRequest svg_request(ChartType type, const char* x, const char* y) {
  ChartRequest r;
  r.chart_type = type;
  r.format = ChartFormat::Svg;
  r.x = x;
  r.y = y;
  return r;
}

Result<RenderedChart> draw(const std::vector<Json>& rows, const ChartRequest& r) {
  return render_chart(rows, rows.size(), r);
}

// --- columns ----------------------------------------------------------------

TEST(ChartColumns, ResolvedExactlyThenIgnoringCase) {
  const auto rows = rows_of(R"([{"Entity":"a","Total":1,"Region":"n"},
                                {"Entity":"b","Total":2,"Region":"s"}])");
  struct Case {
    ChartType type;
    const char *x, *y, *series;
  };
  // The names differ from the result's in letter case, and nullptr stands for a call without a
  // series. The last case uses one column for both axes.
  for (const Case& c : {Case{ChartType::Bar, "entity", "total", nullptr},
                        Case{ChartType::Bar, "ENTITY", "Total", "region"},
                        Case{ChartType::Line, "entity", "TOTAL", "REGION"},
                        Case{ChartType::Scatter, "total", "total", nullptr}}) {
    SCOPED_TRACE(std::string(c.x) + " " + c.y);
    auto r = svg_request(c.type, c.x, c.y);
    if (c.series) r.series = c.series;
    auto chart = draw(rows, r);
    ASSERT_TRUE(chart) << chart.error().message;
    EXPECT_EQ(chart->rows_plotted, 2u);
    // For a call that says "entity" the chart must show "Entity". The expected texts below are
    // therefore spelled as in the rows, not as in the request.
    const auto texts = contents(texts_of(svg_of(*chart)));
    // The axes are described by the result's own spelling.
    EXPECT_TRUE(has(texts, c.type == ChartType::Scatter ? "Total" : "Entity"));
    // A scatter chart has a numeric x axis here, so the category names are looked for in the bar
    // and line charts alone.
    if (c.type != ChartType::Scatter) {
      EXPECT_TRUE(has(texts, "a"));
      EXPECT_TRUE(has(texts, "b"));
    }
    if (c.series) {
      EXPECT_TRUE(has(texts, "n") && has(texts, "s"));
    }
  }
}

TEST(ChartColumns, MissingOrAmbiguousNamesAreRefusedWithTheColumns) {
  // "Name" and "NAME" differ in case only, which makes a request for "name" ambiguous, while
  // "NAME" has an exact match.
  const auto rows = rows_of(R"([{"Entity":"a","total":1,"Name":"x","NAME":"y"}])");
  struct Case {
    ChartType type;
    const char *x, *y, *series;
    std::string message;
  };
  // The message names the parameter at fault and lists the columns in the order of the result,
  // with their own spelling. An ambiguous name gets the matching columns instead of all of them.
  // "TOTALS" shows that ignoring case does not extend to near matches.
  const Case cases[] = {
      {ChartType::Bar, "country", "total", nullptr,
       "Column 'country' named by `x` is not in the query's result; its columns are: Entity, "
       "total, Name, NAME"},
      {ChartType::Line, "country", "total", nullptr,
       "Column 'country' named by `x` is not in the query's result; its columns are: Entity, "
       "total, Name, NAME"},
      {ChartType::Scatter, "total", "amount", nullptr,
       "Column 'amount' named by `y` is not in the query's result; its columns are: Entity, "
       "total, Name, NAME"},
      {ChartType::Bar, "Entity", "total", "group",
       "Column 'group' named by `series` is not in the query's result; its columns are: Entity, "
       "total, Name, NAME"},
      {ChartType::Bar, "name", "total", nullptr,
       "Column 'name' named by `x` matches 2 columns of the result when letter case is ignored: "
       "Name, NAME"},
      {ChartType::Histogram, "TOTALS", nullptr, nullptr,
       "Column 'TOTALS' named by `x` is not in the query's result; its columns are: Entity, "
       "total, Name, NAME"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = svg_request(c.type, c.x, c.y ? c.y : "");
    // The empty string was only there to build the request; left in place, it would be a column
    // name instead of an absent one.
    if (!c.y) r.y.reset();
    if (c.series) r.series = c.series;
    auto chart = draw(rows, r);
    ASSERT_FALSE(chart);
    EXPECT_EQ(chart.error().code, ErrorCode::SchemaMismatch);
    EXPECT_EQ(chart.error().message, c.message);
  }
  // An exact match wins over the others that differ in case only.
  auto exact = draw(rows, svg_request(ChartType::Bar, "NAME", "total"));
  ASSERT_TRUE(exact);
  // The row holds "x" under Name and "y" under NAME, so the label under the bar tells which column
  // was taken.
  EXPECT_TRUE(has(contents(texts_of(svg_of(*exact))), "y"));
  // A histogram of `y` resolves `y`.
  auto hist = svg_request(ChartType::Histogram, "", "TOTAL");
  // Without the reset, the empty string would stand as the name of the x column.
  hist.x.reset();
  EXPECT_TRUE(draw(rows, hist));
}

// --- bar labels ---------------------------------------------------------------

std::string category_rows(const std::vector<std::string>& names) {
  // Begins with an array, so that push_back adds one object per name. The values rise with the
  // position: 10, 20, 30 and so on.
  Json rows = Json::array();
  for (std::size_t i = 0; i < names.size(); ++i)
    rows.push_back({{"kind", names[i]}, {"n", static_cast<int>(i + 1) * 10}});
  return rows.dump();
}

TEST(ChartBarLabels, EveryCategoryIsLabelled) {
  const std::vector<std::string> disasters = {
      "Drought",      "Earthquake",          "Extreme temperature", "Extreme weather", "Flood",
      "Glacial lake", "Mass movement (dry)", "Volcanic activity",   "Wildfire",        "Fog"};
  const std::vector<std::string> genres = {
      "Action", "Adventure", "Animation", "Comedy", "Crime",   "Documentary",    "Drama",
      "Family", "Fantasy",   "History",   "Horror", "Musical", "Science Fiction"};
  // Thirty long names at 800 pixels leave less than 27 pixels to each bar, far too little for
  // level text.
  std::vector<std::string> many;
  for (int i = 0; i < 30; ++i) many.push_back("country number " + std::to_string(i));
  struct Case {
    const char* name;
    std::vector<std::string> labels;
    std::uint32_t width;
  };
  for (const Case& c : {Case{"disasters", disasters, 800}, Case{"genres", genres, 800},
                        Case{"genres narrow", genres, 400}, Case{"thirty long", many, 800}}) {
    SCOPED_TRACE(c.name);
    auto r = svg_request(ChartType::Bar, "kind", "n");
    r.width = c.width;
    auto chart = draw(rows_of(category_rows(c.labels)), r);
    ASSERT_TRUE(chart) << chart.error().message;
    const auto texts = contents(texts_of(svg_of(*chart)));
    // The whole name has to be found as one text, so neither a dropped label nor a shortened one
    // passes.
    for (const auto& l : c.labels) EXPECT_TRUE(has(texts, l)) << l;
  }
}

TEST(ChartBarLabels, LabelsKeepApartLevelOrTurned) {
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) names.push_back("category " + std::to_string(i));
  auto r = svg_request(ChartType::Bar, "kind", "n");
  const auto texts = texts_of(svg_of(*draw(rows_of(category_rows(names)), r)));
  std::vector<SvgText> labels;
  for (const auto& t : texts)
    if (t.content.starts_with("category ")) labels.push_back(t);
  // Each category has one label, which also shows that none was broken into several texts or left
  // out.
  ASSERT_EQ(labels.size(), names.size());
  // Too wide to stand level under 30 bars at 800 pixels: turned, and their
  // lines (one font size across) keep apart.
  for (const auto& l : labels) EXPECT_TRUE(l.turned);
  // Turned text is placed by its transform, so its position along the axis is the first number of
  // translate, not the x attribute.
  static const std::regex at("translate\\(([-0-9.]+),");
  const std::string svg = svg_of(*draw(rows_of(category_rows(names)), r));
  std::vector<double> xs;
  for (std::sregex_iterator it(svg.begin(), svg.end(), at), end; it != end; ++it)
    xs.push_back(std::stod((*it)[1]));
  std::sort(xs.begin(), xs.end());
  std::vector<double> label_xs(xs.begin(), xs.end());
  // The positions are sorted, so comparing neighbours is enough. Positions within one pixel of
  // each other count as the same place and are passed over; wider gaps must be at least 12 pixels,
  // the font size of these labels.
  for (std::size_t i = 1; i < label_xs.size(); ++i)
    if (label_xs[i] - label_xs[i - 1] > 1) {
      EXPECT_GE(label_xs[i] - label_xs[i - 1], 12.0);
    }
}

TEST(ChartBarLabels, NullReadsNullAndStandsApartFromTheText) {
  const auto rows = rows_of(R"([{"kind":"a","n":1},{"kind":null,"n":2},{"kind":"NULL","n":3}])");
  auto chart = draw(rows, svg_request(ChartType::Bar, "kind", "n"));
  ASSERT_TRUE(chart);
  const auto texts = contents(texts_of(svg_of(*chart)));
  // The null and the text "NULL" read alike but are separate categories with a bar each. Were they
  // merged, the text would be found once.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "NULL"), 2);
  EXPECT_FALSE(has(texts, ""));
}

TEST(ChartBarLabels, LongLabelsAreShortenedWithAnEllipsis) {
  std::vector<std::string> names;
  // The names are equal up to the number at their end, which is what a cut at the end would lose.
  for (int i = 0; i < 12; ++i)
    names.push_back("A very long category name that could never fit under its bar " +
                    std::to_string(i));
  auto chart = draw(rows_of(category_rows(names)), svg_request(ChartType::Bar, "kind", "n"));
  ASSERT_TRUE(chart);
  const auto texts = contents(texts_of(svg_of(*chart)));
  // Shortened in the middle, they stay apart.
  std::set<std::string> shortened_texts;
  // Collected in a set, equal texts count once. Labels cut at the end would all read the same and
  // leave one entry, while the twelve expected here need the number to survive the cut.
  for (const auto& t : texts)
    if (t.starts_with("A very") && t.find("…") != std::string::npos) shortened_texts.insert(t);
  EXPECT_EQ(shortened_texts.size(), names.size());
}

TEST(ChartBarLabels, TooManyCategoriesAreRefusedWithAdvice) {
  std::vector<std::string> names;
  // The names are short, two to four characters, so it is their count and not their length that
  // leads to the refusal.
  for (int i = 0; i < 200; ++i) names.push_back(fmt::format("c{}", i));
  auto chart = draw(rows_of(category_rows(names)), svg_request(ChartType::Bar, "kind", "n"));
  ASSERT_FALSE(chart);
  EXPECT_EQ(chart.error().code, ErrorCode::InvalidArgument);
  // Only the beginning is compared, because the limit that follows depends on the layout.
  EXPECT_TRUE(chart.error().message.starts_with(
      "The bar chart has 200 categories, and its x axis can label at most "))
      << chart.error().message;
  ASSERT_TRUE(chart.error().suggestion);
  // The advice is built from the request: n is the column given for y, so the query it proposes
  // keeps the highest bars.
  EXPECT_NE(chart.error().suggestion->find("ORDER BY n DESC LIMIT"), std::string::npos);
  EXPECT_NE(chart.error().suggestion->find("`width` to "), std::string::npos);
  // The width it names labels them all.
  const std::regex width_re("`width` to ([0-9]+)");
  std::smatch m;
  // The proposed width is read out of the advice and used for a second chart, so the advice is
  // tested by following it. If the width were too small for the 200 labels, the second drawing
  // would be refused.
  ASSERT_TRUE(std::regex_search(*chart.error().suggestion, m, width_re));
  auto wide = svg_request(ChartType::Bar, "kind", "n");
  wide.width = static_cast<std::uint32_t>(std::stoul(m[1]));
  auto again = draw(rows_of(category_rows(names)), wide);
  ASSERT_TRUE(again) << again.error().message;
  const auto texts = contents(texts_of(svg_of(*again)));
  for (const auto& n : names) EXPECT_TRUE(has(texts, n)) << n;
}

// Dark pixels in a rectangle of a PNG image: text drawn there.
std::size_t dark_pixels(const Pixels& p, double x0, double y0, double x1, double y1) {
  std::size_t n = 0;
  // The rectangle is clipped to the image, so a box reaching over the edge counts the pixels it
  // has and does not read outside. The right and bottom bounds are excluded.
  for (int y = std::max(0, static_cast<int>(y0)); y < std::min(p.height, static_cast<int>(y1)); ++y)
    for (int x = std::max(0, static_cast<int>(x0)); x < std::min(p.width, static_cast<int>(x1));
         ++x) {
      // The pixel holds red, green and blue from the high byte to the low one. All three must be
      // below 110, which takes in black text and its darker smoothed edges, but not a colour with
      // one bright channel.
      const std::uint32_t c = p.at(x, y);
      if ((c >> 16) < 110 && ((c >> 8) & 0xff) < 110 && (c & 0xff) < 110) ++n;
    }
  return n;
}

TEST(ChartBarLabels, PngDrawsTheLabelsWhereSvgPlacesThem) {
  std::vector<std::string> names;
  for (int i = 0; i < 24; ++i) names.push_back("category " + std::to_string(i));
  // A label of one letter among long ones, used below to check where the drawn text ends.
  names.emplace_back("x");
  auto r = svg_request(ChartType::Bar, "kind", "n");
  const auto rows = rows_of(category_rows(names));
  const std::string svg = svg_of(*draw(rows, r));
  // The same request is drawn in both formats, so the positions read from the SVG can be looked up
  // in the pixels of the PNG.
  r.format = ChartFormat::Png;
  auto png = draw(rows, r);
  ASSERT_TRUE(png);
  const Pixels pixels = decode_png(png->bytes);
  // Matches just the turned category labels: black, 12 pixels, rotated by -90 degrees. The groups
  // are the x offset in the turned frame, the two translate values and the name.
  static const std::regex turned(
      "<text x=\"([-0-9.]+)\" y=\"[-0-9.]+\" font-family=\"sans-serif\" font-size=\"12\" "
      "fill=\"#000000\" transform=\"translate\\(([-0-9.]+),([-0-9.]+)\\) "
      "rotate\\(-90\\)\">(category [0-9]+|x)</text>");
  std::size_t seen = 0;
  for (std::sregex_iterator it(svg.begin(), svg.end(), turned), end; it != end; ++it) {
    const double x = std::stod((*it)[2]), y = std::stod((*it)[3]);
    // In the turned frame the text begins at a negative x and ends at zero, so an x of -60 means
    // 60 pixels of text. After the rotation that stretch lies below the anchor, from y to y + 60.
    const double length = -std::stod((*it)[1]);  // right-aligned: it ends at the anchor
    SCOPED_TRACE((*it)[4].str());
    // The turned text runs down from the axis, in the band of its bar.
    EXPECT_GT(dark_pixels(pixels, x - 6, y, x + 6, y + length), 10u);
    // The short one ends where the SVG says: nothing below it.
    if ((*it)[4] == "x") {
      // The check begins 3 pixels below the computed end, to leave room for smoothed edges. Dark
      // pixels further down would mean that the PNG places the label lower than the SVG does.
      EXPECT_EQ(dark_pixels(pixels, x - 6, y + length + 3, x + 6, y + length + 30), 0u);
    }
    ++seen;
  }
  // Guards the loop itself: if the pattern stopped matching, no label would be checked and the
  // test would pass on nothing.
  EXPECT_EQ(seen, names.size());
}

// A measure of fixed advance, so the layout's rules show plainly.
double seven_each(std::string_view t) {
  std::size_t n = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so "é" measures 7
  // like "e", not 14.
  for (char c : t)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return static_cast<double>(n) * 7;
}

TEST(CategoryLabelLayout, LevelWrappedTurnedShortenedOrTooMany) {
  // most_lines is the largest number of lines given to one label, and shortened is how many labels
  // lost part of their text.
  struct Case {
    const char* name;
    std::vector<std::string> labels;
    double slot;
    CategoryLabels::Mode mode;
    std::size_t most_lines;
    std::size_t shortened;
  };
  const CategoryLabelRoom base{0, 100, 14, 7};
  // With 7 pixels a character the cases can be worked out by hand. "Science Fiction" is 105 wide
  // and does not fit a slot of 70, but each of its words is 49, so it wraps into two lines.
  // "Documentary" is 77 against a slot of 60 and has no space to break at, so it turns. Twenty
  // letters make 140, over the 100 allowed to turned text, so that label is shortened as well.
  const Case cases[] = {
      {"level", {"ab", "cd"}, 40, CategoryLabels::Mode::Level, 1, 0},
      {"wrapped", {"Science Fiction", "Drama"}, 70, CategoryLabels::Mode::Level, 2, 0},
      {"one long word turns", {"Documentary", "Drama"}, 60, CategoryLabels::Mode::Turned, 1, 0},
      {"shortened", {std::string(20, 'x'), "y"}, 20, CategoryLabels::Mode::Turned, 1, 1},
      {"too many", {"long label", "long label"}, 15, CategoryLabels::Mode::TooMany, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto room = base;
    room.slot = c.slot;
    const auto got = lay_out_category_labels(c.labels, room, seven_each);
    EXPECT_EQ(got.mode, c.mode);
    EXPECT_EQ(got.shortened, c.shortened);
    std::size_t most = 0;
    for (const auto& l : got.lines) {
      most = std::max(most, l.size());
      for (const auto& line : l) {
        // Level lines have to leave 4 pixels of the slot free, which keeps neighbouring labels
        // from touching: a slot of 70 takes lines of up to 66.
        if (c.mode == CategoryLabels::Mode::Level) {
          EXPECT_LE(seven_each(line), c.slot - 4);
        }
        if (c.mode == CategoryLabels::Mode::Turned) {
          EXPECT_LE(seven_each(line), 100);
        }
      }
    }
    // For too many categories no lines are expected at all, hence the zero.
    EXPECT_EQ(most, c.most_lines);
  }
  // 35 pixels hold five characters, and the ellipsis takes one of them, which leaves two from each
  // end.
  EXPECT_EQ(shorten_to("abcdefghij", 35, seven_each), "ab…ij");
  // With room for six, five remain beside the ellipsis, and the odd one goes to the beginning:
  // three and two.
  EXPECT_EQ(shorten_to("abcdefghij", 42, seven_each), "abc…ij");
  EXPECT_EQ(shorten_to("abc", 35, seven_each), "abc");
  // The cut is made between characters, not bytes; counting bytes would split an accented letter
  // and leave invalid UTF-8.
  EXPECT_EQ(shorten_to("éééééééàà", 35, seven_each), "éé…àà");
}

// --- series colours -------------------------------------------------------------

std::string series_rows(std::size_t count) {
  Json rows = Json::array();
  // Each series has three points and lies one higher than the series before it. The number is
  // padded to two digits, so the names sort in the order of their numbers and the last of 21
  // series is "s20".
  for (std::size_t s = 0; s < count; ++s)
    for (int x = 0; x < 3; ++x)
      rows.push_back({{"x", x}, {"y", static_cast<int>(s) + x}, {"c", fmt::format("s{:02}", s)}});
  return rows.dump();
}

std::set<std::string> series_colours(const std::string& svg) {
  // Lines draw in stroke, dots and bars in fill; the mesh is black, grey and white.
  static const std::regex colour_re(R"re((?:stroke|fill)="(#[0-9a-f]{6})")re");
  // A set, because a series' colour occurs several times, in its marks and in the legend, and
  // should count once.
  std::set<std::string> out;
  for (std::sregex_iterator it(svg.begin(), svg.end(), colour_re), end; it != end; ++it)
    out.insert((*it)[1]);
  // Removes the colours of the frame and grid, so that those left belong to series. A series drawn
  // in one of the three would be missing from the count.
  for (const char* mesh : {"#000000", "#ffffff", "#e6e6e6"}) out.erase(mesh);
  return out;
}

TEST(ChartColours, EverySeriesItsOwnOrRefused) {
  for (ChartType type : {ChartType::Line, ChartType::Scatter, ChartType::Bar}) {
    // Twenty is the largest number of series accepted without further help; the 21 used below are
    // the first number over it.
    for (std::size_t count : {12u, 20u}) {
      SCOPED_TRACE(fmt::format("{} series, type {}", count, static_cast<int>(type)));
      auto r = svg_request(type, "x", "y");
      r.series = "c";
      auto chart = draw(rows_of(series_rows(count)), r);
      ASSERT_TRUE(chart) << chart.error().message;
      // The exact count shows both that no colour is used for two series and that no stray colour
      // has come into the drawing.
      EXPECT_EQ(series_colours(svg_of(*chart)).size(), count);
      // Every series is in the legend, none cut off below the image.
      for (const auto& t : texts_of(svg_of(*chart))) EXPECT_LT(t.y, r.height);
    }
    auto r = svg_request(type, "x", "y");
    r.series = "c";
    auto refused = draw(rows_of(series_rows(21)), r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::InvalidArgument);
    EXPECT_EQ(refused.error().message,
              "The chart has 21 series, and at most 20 can be told apart by their colours");
    // Point labels name the series themselves: past the palette they are taken in.
    if (type != ChartType::Bar) {
      // Works on a copy, so that label_points does not carry over to the request used below for
      // the caller's own colour.
      auto labelled = r;
      labelled.label_points = true;
      EXPECT_TRUE(draw(rows_of(series_rows(21)), labelled));
    }
    // A colour of the caller's own for the series past the palette takes it in.
    r.color_map["s20"] = Rgb{0x12, 0x34, 0x56};
    auto mapped = draw(rows_of(series_rows(21)), r);
    ASSERT_TRUE(mapped);
    // The caller's colour counts as the 21st, so it must also differ from the twenty that the
    // palette gives to the others.
    EXPECT_EQ(series_colours(svg_of(*mapped)).size(), 21u);
  }
}

TEST(ChartColours, PaletteEntriesLieFarApart) {
  // Converts an sRGB colour to CIELAB, where the straight distance between two colours roughly
  // follows how different they look. Distances between plain RGB values would not.
  auto lab = [](Rgb c) {
    // Undoes the sRGB transfer curve, since the matrix below applies to linear light.
    auto lin = [](double v) {
      v /= 255;
      return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    const double r = lin(c.r), g = lin(c.g), b = lin(c.b);
    // X and Z are divided by those of the D65 white point; Y needs no division, as it is 1 for
    // white.
    const double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047;
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    const double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883;
    auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116; };
    return std::array{116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))};
  };
  for (std::size_t i = 0; i < kPaletteSize; ++i)
    for (std::size_t j = i + 1; j < kPaletteSize; ++j) {
      const auto a = lab(palette_color(i)), b = lab(palette_color(j));
      // Each pair is compared once, since the distance is the same both ways. A new or changed
      // palette entry has to stay more than 25 from all the others.
      EXPECT_GT(std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]), 25) << i << " " << j;
    }
}

// --- point labels ---------------------------------------------------------------

struct Box {
  // Left, top, right and bottom in image pixels; y grows downwards, so y0 is the smaller value.
  double x0, y0, x1, y1;
};

// A label's box from its SVG text: seven pixels a character (what the
// layout keeps at least), from the ascent to the descent of an 11 px font.
Box box_of(const SvgText& t) {
  std::size_t chars = 0;
  for (char c : t.content)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  // The y of an SVG text is its baseline, not its top. For a size of 11 the box reaches from 8.8
  // above it to 2.2 below, and "Japan" is 35 wide.
  return {t.x, t.y - 0.8 * t.size, t.x + static_cast<double>(chars) * 7, t.y + 0.2 * t.size};
}

bool overlap(const Box& a, const Box& b) {
  // The comparisons are strict, so boxes that merely share an edge do not overlap.
  return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

TEST(ChartPointLabels, NeverOverlapAndTheOmittedAreCounted) {
  struct Case {
    const char* name;
    ChartType type;
    std::string rows;
    std::size_t points;
  };
  // Spreads the points by two steps modulo `spread`, after which the pattern repeats. With a
  // spread of 20, the 400 points fall on 20 spots of 20 points each, far more than can be
  // labelled. With 5 points and a spread of 5, each has a spot of its own.
  auto crowded = [](int n, int spread) {
    Json rows = Json::array();
    for (int i = 0; i < n; ++i)
      rows.push_back({{"x", (i * 7) % spread}, {"y", (i * 13) % spread}, {"c", "Japan"}});
    return rows.dump();
  };
  // Six points very close together, each with its own name, so that a missing label can be told
  // from a repeated one.
  auto countries = [] {
    Json rows = Json::array();
    const char* names[] = {"India", "China", "Japan", "Germany", "France", "Brazil"};
    for (int i = 0; i < 6; ++i)
      rows.push_back({{"x", 1.0 + i * 0.01}, {"y", 2.0 + i * 0.01}, {"c", names[i]}});
    return rows.dump();
  };
  const Case cases[] = {
      {"countries in one spot", ChartType::Scatter, countries(), 6},
      {"crowded scatter", ChartType::Scatter, crowded(400, 20), 400},
      {"crowded line", ChartType::Line, crowded(60, 50), 60},
      {"spread scatter", ChartType::Scatter, crowded(5, 5), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = svg_request(c.type, "x", "y");
    r.series = "c";
    r.label_points = true;
    auto chart = draw(rows_of(c.rows), r);
    ASSERT_TRUE(chart) << chart.error().message;
    std::vector<Box> boxes;
    std::set<std::string> names;
    for (const auto& t : texts_of(svg_of(*chart)))
      if (t.size == 11) {
        // The font size picks out the point labels; the category labels and other texts of the
        // chart are left aside.
        boxes.push_back(box_of(t));
        names.insert(t.content);
      }
    for (std::size_t i = 0; i < boxes.size(); ++i)
      for (std::size_t j = i + 1; j < boxes.size(); ++j)
        EXPECT_FALSE(overlap(boxes[i], boxes[j])) << i << " and " << j;
    ASSERT_TRUE(chart->labels_omitted);
    // Labels drawn and labels omitted must add up to the points, so a label cannot be dropped
    // without being counted. The overlap check alone would also pass on a chart with no labels.
    EXPECT_EQ(boxes.size() + *chart->labels_omitted, c.points);
    if (std::string(c.name) == "countries in one spot") {
      // All six names are there: labels that crowd each other are moved apart before one is given
      // up.
      EXPECT_EQ(names.size(), 6u);
    }
    if (std::string(c.name) == "spread scatter") {
      EXPECT_EQ(*chart->labels_omitted, 0u);
    }
    if (std::string(c.name) == "crowded scatter") {
      EXPECT_GT(*chart->labels_omitted, 0u);
    }
  }
  // Without point labels there is nothing to count.
  auto plain = draw(rows_of(crowded(5, 5)), svg_request(ChartType::Scatter, "x", "y"));
  ASSERT_TRUE(plain);
  // The count is absent, not zero, when labels were not asked for; zero means that all of them
  // found a place.
  EXPECT_FALSE(plain->labels_omitted);
}

TEST(PointLabelPlacement, ClearOfMarkersInsideTheArea) {
  // Two points side by side: the second's preferred place is the first's label.
  const std::vector<PointLabel> labels{
      {100, 100, 35, 13, 6, -12}, {100, 100, 35, 13, 6, -12}, {5, 100, 35, 13, 6, -12}};
  const std::vector<std::pair<double, double>> markers{{100, 100}, {200, 150}};
  // The 4 is half the side of the square kept free around each marker, as in the checks below, and
  // the last argument is the area of 300 by 200 that the labels have to stay in.
  const auto placed = place_point_labels(labels, markers, 4, {0, 0, 300, 200});
  ASSERT_EQ(placed.at.size(), 3u);
  ASSERT_TRUE(placed.at[0] && placed.at[1] && placed.at[2]);
  // The first label gets the place it prefers: the point (100, 100) moved by its offsets 6 and
  // -12. It covers 106 to 141 across and 88 to 101 down, clear of the marker, which ends at 104.
  EXPECT_EQ(*placed.at[0], (std::pair{106.0, 88.0}));
  // Rebuilds a label's box from its placed corner, with the width of 35 and height of 13 given to
  // all three labels.
  auto box = [&](std::size_t i) {
    return LabelBox{placed.at[i]->first, placed.at[i]->second, placed.at[i]->first + 35,
                    placed.at[i]->second + 13};
  };
  // Both labels belong to the same point and prefer the same place, so the second one must have
  // moved.
  EXPECT_FALSE(box(0).overlaps(box(1)));
  for (std::size_t i = 0; i < 3; ++i)
    for (const auto& [mx, my] : markers)
      EXPECT_FALSE(box(i).overlaps({mx - 4, my - 4, mx + 4, my + 4})) << i;
  // The third, near the left edge, stays inside the area.
  EXPECT_GE(placed.at[2]->first, 0);
  EXPECT_EQ(placed.omitted, 0u);
  // No room at all: left out and counted.
  const auto none = place_point_labels(labels, markers, 4, {0, 0, 20, 20});
  // The area is 20 wide and each label 35, so no position can hold one. The labels are counted as
  // omitted instead of being placed over the edge.
  EXPECT_EQ(none.omitted, 3u);
}

}  // namespace
}  // namespace rurezor::chart
