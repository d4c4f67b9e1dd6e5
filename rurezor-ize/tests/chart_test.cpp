// The chart module's own rules: argument parsing, time texts, point
// extraction, label helpers, the row limit, and both back ends' images.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "chart/chart_request.hpp"
#include "chart/datetime.hpp"
#include "chart/files.hpp"
#include "chart/points.hpp"
#include "chart/render.hpp"
#include "chart_png_pixels.hpp"
#include "test_support/temp_dir.hpp"

namespace rurezor::chart {
namespace {

using errors::ErrorCode;

// The refusal echoes the caller's text in lower case, so PIE is reported as 'pie', while accepted
// names ignore case and "hist" is a second spelling of histogram.
TEST(ChartType, AcceptsAnyCaseAndRefusesOthersInLowerCase) {
  EXPECT_EQ(*parse_chart_type("BAR"), ChartType::Bar);
  EXPECT_EQ(*parse_chart_type("Hist"), ChartType::Histogram);
  EXPECT_EQ(*parse_chart_type("histogram"), ChartType::Histogram);
  auto bad = parse_chart_type("PIE");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ErrorCode::SchemaMismatch);
  EXPECT_EQ(bad.error().message,
            "Unknown chart type 'pie'. Expected one of: bar, line, scatter, histogram");
  // Nothing is trimmed: one trailing space is enough to make a known name unknown.
  EXPECT_FALSE(parse_chart_type("histogram "));
  // Lower-casing reaches beyond ASCII, so the two-byte Ä comes back as ä instead of being left
  // alone or broken in half.
  EXPECT_EQ(parse_chart_type("ÄBAR").error().message,
            "Unknown chart type 'äbar'. Expected one of: bar, line, scatter, histogram");
}

TEST(ChartFormat, ResolvesFromFormatAndExtension) {
  struct Case {
    std::optional<std::string_view> format, path;
    // Empty means that a refusal with exactly `message` is expected; otherwise `message` is
    // unused.
    std::optional<ChartFormat> want;
    std::string message;
  };
  // The rows also fix which refusal wins. An unknown format is reported even beside a good path,
  // and an unsupported extension is reported before any conflict with the format. The extension is
  // quoted in lower case but the format as given, hence "Png" against ".svg". A leading dot, as in
  // ".hidden", does not start an extension and falls back to PNG, while a trailing dot counts as
  // the extension ".".
  const Case cases[] = {
      {"SVG", std::nullopt, ChartFormat::Svg, ""},
      {std::nullopt, std::nullopt, ChartFormat::Png, ""},
      {std::nullopt, "/t/a.SVG", ChartFormat::Svg, ""},
      {std::nullopt, "/t/noext", ChartFormat::Png, ""},
      {std::nullopt, "/t/.hidden", ChartFormat::Png, ""},
      {"jpeg", "/t/a.png", std::nullopt, "Unknown chart format 'jpeg'. Expected 'png' or 'svg'"},
      {"Png", "/t/a.SVG", std::nullopt,
       "chart: format=\"Png\" conflicts with output_path extension \".svg\" — remove one or make "
       "them agree"},
      {std::nullopt, "/t/a.jpg", std::nullopt,
       "chart: unsupported output_path extension \".jpg\" (use .png or .svg, or omit output_path "
       "to auto-generate one)"},
      {"png", "/t/a.jpg", std::nullopt,
       "chart: unsupported output_path extension \".jpg\" (use .png or .svg, or omit output_path "
       "to auto-generate one)"},
      {std::nullopt, "/t/a.", std::nullopt,
       "chart: unsupported output_path extension \".\" (use .png or .svg, or omit output_path to "
       "auto-generate one)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path.value_or("-")) + " " + std::string(c.format.value_or("-")));
    auto got = resolve_chart_format(c.format, c.path);
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.message);
    }
  }
}

TEST(ChartColors, HexTextsOnly) {
  // The leading # is optional and the digits may be in either case, so both texts give the same
  // colour.
  EXPECT_EQ(parse_hex_color("#1f77b4"), (Rgb{0x1f, 0x77, 0xb4}));
  EXPECT_EQ(parse_hex_color("1F77B4"), (Rgb{0x1f, 0x77, 0xb4}));
  // Exactly six hex digits are required. The fourth text has six characters but a non-ASCII last
  // one, so neither a character count nor a byte count alone would settle it.
  for (const char* bad : {"#1f77b", "#1f77b4ff", "red", "1f77bé", ""})
    EXPECT_FALSE(parse_hex_color(bad)) << bad;
  // An entry whose colour does not parse is dropped without failing the map, which leaves one of
  // the two.
  const auto map = parse_color_map({{"a", "#000000"}, {"b", "nope"}});
  EXPECT_EQ(map.size(), 1u);
  // A mapped name wins over the palette, so index 3 plays no part here; the unmapped "c" takes the
  // palette colour at its index.
  EXPECT_EQ(series_color(map, "a", 3), (Rgb{0, 0, 0}));
  EXPECT_EQ(series_color(map, "c", 2), palette_color(2));
  // The palette repeats after kPaletteSize colours, so a chart may have more series than there are
  // colours.
  EXPECT_EQ(palette_color(kPaletteSize), palette_color(0));
}

TEST(ChartDatetime, LayoutsKindsAndOffsets) {
  auto d = parse_chart_datetime("2024-03-01");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, TimeKind::Date);
  // Seconds count from 1970 in UTC, and this is midnight at the start of 2024-03-01. The checks
  // below add hours to the same number.
  EXPECT_EQ(d->seconds, 1709251200.0);
  auto tz = parse_chart_datetime("2024-03-01T10:00:00+02:00");
  ASSERT_TRUE(tz);
  EXPECT_EQ(tz->kind, TimeKind::TimestampTz);
  EXPECT_EQ(tz->offset_seconds, 7200);
  // Seconds hold the UTC instant and the offset is kept apart from it: 10:00 at +02:00 is 08:00
  // UTC, hence 8 * 3600 and not 10.
  EXPECT_EQ(tz->seconds, 1709251200.0 + 8 * 3600);
  auto frac = parse_chart_datetime("2024-03-01 10:00:00.750");
  ASSERT_TRUE(frac);
  EXPECT_EQ(frac->kind, TimeKind::Timestamp);
  // The fraction .750 is accepted but dropped, so the result is a whole second.
  EXPECT_EQ(frac->seconds, 1709251200.0 + 10 * 3600);
  EXPECT_EQ(parse_chart_datetime("2024-03-01 10:00")->kind, TimeKind::Timestamp);
  EXPECT_EQ(parse_chart_datetime("2024-03-01 10:00:00.5+00:00")->kind, TimeKind::TimestampTz);
  // An offset without a colon works too, and the sign covers the minutes as well: -(5 * 3600 + 30
  // * 60) = -19800.
  EXPECT_EQ(parse_chart_datetime("2024-03-01 10:00:00-0530")->offset_seconds, -19800);
  // In turn: the wrong field order, an hour without minutes, a day that February lacks, a bare
  // year and no text.
  for (const char* bad : {"01/03/2024", "2024-03-01 10", "2024-02-30", "2024", ""})
    EXPECT_FALSE(parse_chart_datetime(bad)) << bad;
}

TEST(ChartDatetime, FormatsInTheAxisKind) {
  // The instant is midnight UTC, and 19800 seconds are 5 h 30 min, so the text shows the shifted
  // clock followed by the offset itself.
  EXPECT_EQ(format_chart_datetime(1704067200, TimeKind::TimestampTz, 19800),
            "2024-01-01 05:30:00+05:30");
  EXPECT_EQ(format_chart_datetime(1704067200.4, TimeKind::Date, 0), "2024-01-01");
  // One second before the epoch has to round down into the previous day, which truncating division
  // would get wrong.
  EXPECT_EQ(format_chart_datetime(-1, TimeKind::Timestamp, 0), "1969-12-31 23:59:59");
  // Whatever has no printable date gives an empty text and no error: NaN, an offset of a full day,
  // or an instant far outside the calendar.
  EXPECT_EQ(format_chart_datetime(NAN, TimeKind::Date, 0), "");
  EXPECT_EQ(format_chart_datetime(0, TimeKind::TimestampTz, 86400), "");
  EXPECT_EQ(format_chart_datetime(1e300, TimeKind::Date, 0), "");
}

Json rows_of(const char* text) {
  return Json::parse(text);
}

TEST(ChartPoints, SeriesInByteOrderCategoriesByFirstAppearance) {
  // The fourth row lacks both x and s, and the fifth is not an object. The former still gives a
  // point with empty names, while the latter is passed over without failing the call.
  const auto rows = rows_of(R"([{"x":"b","y":1,"s":"B"},{"x":"a","y":2,"s":"a"},
    {"x":"b","y":true,"s":"A"},{"y":4},42])");
  std::vector<Json> list(rows.begin(), rows.end());
  // Left at its default, the kind makes x a category, so a point's x is the index of its label:
  // "b" is 0, "a" is 1 and the missing label is 2.
  XAxisKind kind;
  auto points = extract_points(list, "x", "y", std::string("s"), kind);
  ASSERT_TRUE(points);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *points) keys.push_back(k);
  // Byte order puts capitals before small letters, so "B" precedes "a"; the row without a series
  // sorts first under the empty key.
  EXPECT_EQ(keys, (std::vector<std::string>{"", "A", "B", "a"}));
  EXPECT_EQ((*points)["B"][0].x, 0);
  EXPECT_EQ((*points)["a"][0].x, 1);
  // A JSON true counts as the number 1 in the y column.
  EXPECT_EQ((*points)["A"][0].y, 1);
  EXPECT_EQ((*points)[""][0].x, 2);  // the empty label is a category of its own
}

TEST(ChartPoints, RefusalsNameTheColumn) {
  // Both cells are unusable and the message names y, so y's refusal takes precedence over x's.
  std::vector<Json> both_bad{Json::parse(R"({"x":"t","y":"n"})")};
  XAxisKind numeric{XAxisKind::Tag::Numeric};
  EXPECT_EQ(extract_points(both_bad, "x", "y", std::nullopt, numeric).error().message,
            "Column 'y' is missing or not numeric in at least one row");
  std::vector<Json> bad_x{Json::parse(R"({"x":"t","y":1})")};
  EXPECT_EQ(extract_points(bad_x, "x", "y", std::nullopt, numeric).error().message,
            "Column 'x' is missing or not numeric in at least one row");
  // A time axis tells a missing value from an unreadable one, where the numeric axis above has a
  // single message for both cases.
  XAxisKind date{XAxisKind::Tag::Date};
  std::vector<Json> no_x{Json::parse(R"({"y":1})")};
  EXPECT_EQ(extract_points(no_x, "x", "y", std::nullopt, date).error().message,
            "Column 'x' holds NULL in at least one row, and a time axis needs a date or time in "
            "every row");
  std::vector<Json> not_a_date{Json::parse(R"({"x":"soon","y":1})")};
  EXPECT_EQ(extract_points(not_a_date, "x", "y", std::nullopt, date).error().message,
            "Column 'x' value 'soon' is not a recognized DATE / TIMESTAMP / TIMESTAMPTZ form");
  // Rows that are not objects are skipped, so a list of nothing else ends as EmptyData and not as
  // a complaint about a column.
  std::vector<Json> none{Json(1), Json("a")};
  auto empty = extract_points(none, "x", "y", std::nullopt, numeric);
  EXPECT_EQ(empty.error().code, ErrorCode::EmptyData);
}

TEST(ChartLabels, OffsetSuffixAndThinning) {
  // The offset is cut only if all labels share it. Plain dates come back whole although they too
  // end in a hyphen and digits, and in the third call -08:00 and +00:00 differ, so both stay.
  EXPECT_EQ(strip_common_offset_suffix({"2024-01-01 00:00:00+00:00", "2024-01-02 00:00:00+00:00"}),
            (std::vector<std::string>{"2024-01-01 00:00:00", "2024-01-02 00:00:00"}));
  EXPECT_EQ(strip_common_offset_suffix({"2024-01-01", "2024-01-02"}),
            (std::vector<std::string>{"2024-01-01", "2024-01-02"}));
  EXPECT_EQ(strip_common_offset_suffix({"2024-01-01 00:00:00-08:00", "2024-01-02 00:00:00+00:00"})
                .front(),
            "2024-01-01 00:00:00-08:00");
  // The name refers to the length of each label, ten characters; there are 25 of them. At a width
  // of 800 ten are shown, while four such labels all fit, and the count does not drop below one
  // for a single label.
  std::vector<std::string> ten(25, "0123456789");
  EXPECT_EQ(category_label_count(ten, 800), 10u);
  EXPECT_EQ(category_label_count(std::vector<std::string>(4, "0123456789"), 800), 4u);
  EXPECT_EQ(category_label_count({"x"}, 800), 1u);
  // The position is rounded to the nearest index: 1.5 becomes 2, past the last label, and gives no
  // text; 0.5 becomes 1, and -0.4 becomes 0.
  EXPECT_EQ(category_axis_label({"a", "b"}, 1.5), "");
  EXPECT_EQ(category_axis_label({"a", "b"}, 0.5), "b");
  EXPECT_EQ(category_axis_label({"a", "b"}, -0.4), "a");
}

// One point spans no range, so each maximum is moved to one above its minimum: (5, 7) gives x from
// 5 to 6 and y up to 8.
TEST(ChartBounds, SinglePointWidens) {
  SeriesPoints p;
  p[""].push_back({5, 7, ""});
  const Bounds b = point_bounds(p);
  EXPECT_EQ(b.x_min, 5);
  EXPECT_EQ(b.x_max, 6);
  EXPECT_EQ(b.y_max, 8);
}

// Fills the fields most render tests share and leaves size, bins, title and series at their
// defaults. Tests change or reset single fields afterwards, so x and y being set here matters
// wherever a column is meant to be absent.
ChartRequest request_of(ChartType type, ChartFormat format) {
  ChartRequest s;
  s.chart_type = type;
  s.format = format;
  s.x = "x";
  s.y = "y";
  return s;
}

// Points the temporary folder at a private one for the life of the guard, so
// that other processes' files cannot disturb a count.
class PrivateTmp {
 public:
  // The old value is copied before setenv replaces it, since the pointer from getenv need not
  // survive that call. The members are initialized before this body runs, so dir_ already names
  // the private folder.
  PrivateTmp() {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  // A variable that was unset is removed again, not set to an empty text, which would be a
  // different state. This body runs before temp_ is destroyed, so TMPDIR no longer names the
  // folder by then.
  ~PrivateTmp() {
    if (old_)
      ::setenv("TMPDIR", old_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  // Counts direct children only; a subfolder counts as one entry whatever it holds.
  [[nodiscard]] std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_),
                                                  std::filesystem::directory_iterator()));
  }

 private:
  // Must stay declared before dir_, whose initializer reads it; members are initialized in order
  // of declaration.
  test_support::TempDir temp_{"chart-test"};
  std::filesystem::path dir_ = temp_.path();
  // Empty if TMPDIR was not set when the guard was made.
  std::optional<std::string> old_;
};

TEST(ChartRender, RowLimitAndEmptyResult) {
  const auto request = request_of(ChartType::Bar, ChartFormat::Svg);
  EXPECT_EQ(render_chart({}, 0, request).error().message,
            "No rows returned from SQL query — nothing to chart");
  // The row list is empty while the count is one past the limit, which shows that the limit is
  // judged by the count passed in and not by the list's size.
  auto over = render_chart({}, 50'001, request);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, ErrorCode::InvalidArgument);
  EXPECT_EQ(over.error().message,
            "Chart data has 50001 rows, exceeding the 50000-row limit. Add a LIMIT clause or "
            "aggregate your data to reduce row count.");
  EXPECT_EQ(over.error().suggestion,
            "Add `LIMIT 50000` to your query, or use GROUP BY to aggregate.");
}

TEST(ChartRender, PngHasItsHeaderAndSizeAndLeavesNoTempFile) {
  std::vector<Json> rows{Json::parse(R"({"x":"a","y":10})"), Json::parse(R"({"x":"b","y":20})")};
  // Has to exist before the first render, so that a temporary file made under TMPDIR would land
  // where entries() looks.
  PrivateTmp tmp;
  auto request = request_of(ChartType::Bar, ChartFormat::Png);
  request.width = 640;
  request.height = 200;
  auto png = render_chart(rows, rows.size(), request);
  ASSERT_TRUE(png);
  // Also keeps the reads below in bounds: the height ends at byte 23.
  ASSERT_GT(png->bytes.size(), 24u);
  EXPECT_EQ(std::string(png->bytes.begin(), png->bytes.begin() + 8), "\x89PNG\r\n\x1a\n");
  // PNG stores numbers with the high byte first. The width follows 8 signature bytes, a 4-byte
  // chunk length and a 4-byte chunk type, so it starts at 16 and the height at 20. For 640 the
  // bytes are 0, 0, 2, 128, and 2 * 256 + 128 = 640.
  auto be32 = [&](std::size_t at) {
    return (png->bytes[at] << 24) | (png->bytes[at + 1] << 16) | (png->bytes[at + 2] << 8) |
           png->bytes[at + 3];
  };
  EXPECT_EQ(be32(16), 640);
  EXPECT_EQ(be32(20), 200);
  EXPECT_EQ(png->rows_plotted, 2u);
  // A refusal while drawing leaves no temporary file either.
  request.y.reset();
  EXPECT_FALSE(render_chart(rows, rows.size(), request));
  // Checked once, after both the successful render and the refused one, so it covers what either
  // could leave behind.
  EXPECT_EQ(tmp.entries(), 0u);
}

TEST(ChartRender, PngMarkersStandWhereSvgCirclesDo) {
  std::vector<Json> rows;
  // The uneven steps place markers at fractional coordinates, and i % 4 makes y rise and fall, so
  // an offset between the two back ends would show in either direction.
  for (int i = 0; i < 10; ++i)
    rows.push_back(Json{{"x", i * 10.37}, {"y", (i % 4) * 7.9 + i * 0.13}});
  auto request = request_of(ChartType::Scatter, ChartFormat::Svg);
  auto svg = render_chart(rows, rows.size(), request);
  // Only the format changes between the two renders, so coordinates read from the SVG can be
  // looked up in the PNG.
  request.format = ChartFormat::Png;
  auto png = render_chart(rows, rows.size(), request);
  ASSERT_TRUE(svg && png);
  const Pixels pixels = decode_png(png->bytes);
  // The request sets no width, so 800 is the default. A failed decode has width 0 and stops the
  // test here as well.
  ASSERT_EQ(pixels.width, 800);
  const Rgb c = palette_color(0);
  // Packs the colour the way Pixels::at() returns it, red in the high byte of the lower three.
  const std::uint32_t marker = (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b;
  const std::string text(svg->bytes.begin(), svg->bytes.end());
  // Matches plain circles of radius 4 and captures their centres; the loop below visits them in
  // document order.
  static const std::regex circle("<circle cx=\"([-0-9.]+)\" cy=\"([-0-9.]+)\" r=\"4\"/>");
  std::size_t seen = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), circle), end; it != end; ++it, ++seen) {
    const double x = std::stod((*it)[1]), y = std::stod((*it)[2]);
    // Pixel n covers the span from n up to n + 1, so rounding down finds the pixel that holds a
    // coordinate: 100.7 lies in column 100.
    auto pixel = [&](double dx, double dy) {
      return pixels.at(static_cast<int>(std::floor(x + dx)), static_cast<int>(std::floor(y + dy)));
    };
    // Pixels 2.5 from the centre are wholly inside the radius of 4, pixels
    // 5.5 from it wholly outside: the marker's colour, and the background
    // (white or a grid line) untouched by it.
    for (const auto& [dx, dy] :
         {std::pair{0.0, 0.0}, {2.5, 0.0}, {-2.5, 0.0}, {0.0, 2.5}, {0.0, -2.5}})
      EXPECT_EQ(pixel(dx, dy), marker) << x << "," << y << " " << dx << "," << dy;
    for (const auto& [dx, dy] : {std::pair{5.5, 0.0}, {-5.5, 0.0}, {0.0, 5.5}, {0.0, -5.5}}) {
      const std::uint32_t p = pixel(dx, dy);
      EXPECT_TRUE(p == 0xffffff || p == 0xe6e6e6) << x << "," << y << " " << dx << "," << dy;
    }
  }
  // Without this count the loop could pass by matching no circle at all; ten rows and the legend
  // make eleven.
  EXPECT_EQ(seen, rows.size() + 1);  // and the legend's dot
}

TEST(ChartRender, SvgKeepsTextsAsEscapedText) {
  // Each text that can reach the SVG carries characters that are special in XML: the category in
  // x, the series name here and the title below.
  std::vector<Json> rows{Json::parse(R"({"x":"<a&b>","y":1,"s":"it's \"q\""})")};
  auto request = request_of(ChartType::Line, ChartFormat::Svg);
  request.series = "s";
  request.title = "T <&>";
  auto svg = render_chart(rows, 1, request);
  ASSERT_TRUE(svg);
  const std::string text(svg->bytes.begin(), svg->bytes.end());
  // The bracket before the text and the closing tag after it pin the whole content of the element,
  // so a cut or doubly escaped text would not match.
  EXPECT_NE(text.find(">T &lt;&amp;&gt;</text>"), std::string::npos);
  EXPECT_NE(text.find(">it&apos;s &quot;q&quot;</text>"), std::string::npos);
  EXPECT_NE(text.find("&lt;a&amp;b&gt;"), std::string::npos);
  EXPECT_EQ(text.find("<a&b>"), std::string::npos);
  EXPECT_EQ(svg->mime_type, "image/svg+xml");
}

TEST(ChartRender, HistogramCountsValues) {
  std::vector<Json> rows;
  // The values are JSON source, not strings, so true parses to a boolean and only the last one is
  // a text cell.
  for (const char* v : {"0", "2.5", "5", "7.5", "10", "true", "\"x\""})
    rows.push_back(Json::parse(std::string(R"({"a":)") + v + "}"));
  auto request = request_of(ChartType::Histogram, ChartFormat::Svg);
  request.x = "a";
  request.bins = 5;
  // y still holds the "y" from request_of, a column these rows lack, yet the render succeeds: x is
  // used when both are set. That is also why both are reset before the next refusal.
  auto h = render_chart(rows, rows.size(), request);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->rows_plotted, 6u);  // the text cell is skipped, true counts as 1
  request.x.reset();
  request.y.reset();
  EXPECT_EQ(render_chart(rows, rows.size(), request).error().message,
            "Histogram requires an 'x' or 'y' column name");
  request.x = "missing";
  EXPECT_EQ(render_chart(rows, rows.size(), request).error().message,
            "Column 'missing' named by `x` is not in the query's result; its columns are: a");
}

TEST(ChartRefusals, SuggestionsNameTheFix) {
  struct Case {
    const char* name;
    ChartType type;
    const char* rows;
    std::optional<std::string> x, y;
    std::uint64_t row_count;  // 0: as many as the rows
    std::string suggestion;
  };
  // Column names are quoted in the suggested SQL only where needed: "Year" is, mass and d are not.
  // A null in the first row must not hide that the column holds dates, so both date rows expect
  // the same advice. Too many rows draw a sampling hint for scatter and histogram, but a plain
  // LIMIT for a line.
  const Case cases[] = {
      {"null y", ChartType::Scatter, R"([{"flipper":1,"mass":2},{"flipper":2,"mass":null}])",
       "flipper", "mass", 0, "Leave the NULLs out in the query: `WHERE mass IS NOT NULL`."},
      {"null numeric x", ChartType::Line, R"([{"Year":1,"v":2},{"Year":null,"v":3}])", "Year", "v",
       0, "Leave the NULLs out in the query: `WHERE \"Year\" IS NOT NULL`."},
      {"text y", ChartType::Bar, R"([{"c":"a","v":"12"}])", "c", "v", 0,
       "Use a numeric column, or cast the column to a number in the query: `CAST(v AS DOUBLE) "
       "AS v`."},
      {"unknown y", ChartType::Line, R"([{"c":1,"total":2}])", "c", "amount", 0,
       "Set `y` to one of the result's columns, or return a column of that name from the "
       "query."},
      {"no y", ChartType::Bar, R"([{"c":"a","v":1}])", "c", std::nullopt, 0,
       "Name the numeric column to plot in `y` (a column of the query's result)."},
      {"no x", ChartType::Scatter, R"([{"c":"a","v":1}])", std::nullopt, "v", 0,
       "Name the column to plot in `x` (a column of the query's result)."},
      {"null date", ChartType::Line, R"([{"d":"2024-01-01","v":1},{"d":null,"v":2}])", "d", "v", 0,
       "Leave the NULLs out in the query: `WHERE d IS NOT NULL`, or set `x_as_category: true` to "
       "plot the values as categories (NULL then reads NULL)."},
      {"first date null", ChartType::Line, R"([{"d":null,"v":1},{"d":"2024-01-01","v":2}])", "d",
       "v", 0,
       "Leave the NULLs out in the query: `WHERE d IS NOT NULL`, or set `x_as_category: true` to "
       "plot the values as categories (NULL then reads NULL)."},
      {"text histogram", ChartType::Histogram, R"([{"c":"a"}])", "c", std::nullopt, 0,
       "Name a numeric column of the query's result in `x`, or cast the column to a number in "
       "the query: `CAST(c AS DOUBLE) AS c`."},
      {"large scatter", ChartType::Scatter, "[]", "a", "b", 50'001,
       "Add `USING SAMPLE 50000 ROWS` to your query for an even random sample (`LIMIT 50000` "
       "keeps only the first rows), or use GROUP BY to aggregate."},
      {"large histogram", ChartType::Histogram, "[]", "a", std::nullopt, 60'000,
       "Add `USING SAMPLE 50000 ROWS` to your query for an even random sample (`LIMIT 50000` "
       "keeps only the first rows), or use GROUP BY to aggregate."},
      {"large line", ChartType::Line, "[]", "a", "b", 50'001,
       "Add `LIMIT 50000` to your query, or use GROUP BY to aggregate."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json parsed = rows_of(c.rows);
    // Both iterators must come from one object, which is why the parsed array has a name of its
    // own.
    const std::vector<Json> rows(parsed.begin(), parsed.end());
    auto request = request_of(c.type, ChartFormat::Svg);
    request.x = c.x;
    request.y = c.y;
    // The oversized cases pass no rows and a large count, so their refusal comes before any column
    // is looked up.
    auto got = render_chart(rows, c.row_count ? c.row_count : rows.size(), request);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().suggestion, c.suggestion);
  }
  EXPECT_EQ(parse_chart_type("pie").error().suggestion,
            "Set `chart_type` to bar, line, scatter or histogram.");
}

TEST(ChartRender, NullSeriesIsLabelledNull) {
  const Json parsed = rows_of(R"([{"f":1,"sex":"male","mass":3},{"f":2,"sex":null,"mass":4},
    {"f":3,"sex":"female","mass":5}])");
  const std::vector<Json> rows(parsed.begin(), parsed.end());
  // Both chart types run the same checks, since a null series has to be named alike in each of
  // them.
  for (const auto type : {ChartType::Scatter, ChartType::Bar}) {
    auto request = request_of(type, ChartFormat::Svg);
    request.x = "f";
    request.y = "mass";
    request.series = "sex";
    auto svg = render_chart(rows, rows.size(), request);
    ASSERT_TRUE(svg);
    const std::string text(svg->bytes.begin(), svg->bytes.end());
    EXPECT_NE(text.find(">null</text>"), std::string::npos);
    EXPECT_NE(text.find(">female</text>"), std::string::npos);
    // The y column's name stays the axis description alone.
    EXPECT_EQ(text.find(">mass</text>"), text.rfind(">mass</text>"));
    // Without a series column the one series keeps the y column's name.
    request.series.reset();
    svg = render_chart(rows, rows.size(), request);
    ASSERT_TRUE(svg);
    const std::string single(svg->bytes.begin(), svg->bytes.end());
    // Here the two must differ: the name appears at least twice, as the axis description and as
    // the series' name.
    EXPECT_NE(single.find(">mass</text>"), single.rfind(">mass</text>"));
    EXPECT_EQ(single.find(">null</text>"), std::string::npos);
  }
}

TEST(ChartFiles, DefaultNamesCountUpInAPrivateFolder) {
  const auto a = default_chart_path(ChartFormat::Png);
  const auto b = default_chart_path(ChartFormat::Svg);
  EXPECT_EQ(a.parent_path().filename(), "orvandb-charts");
  EXPECT_EQ(a.extension(), ".png");
  EXPECT_EQ(b.extension(), ".svg");
  EXPECT_NE(a, b);
  // A generated path is recognized from its text alone; no file has been written to it in this
  // test.
  EXPECT_TRUE(is_default_chart_path(a.string()));
  // Refused for containing "..", even though the path would resolve to a plain /tmp/y.png.
  EXPECT_EQ(write_chart_file("/tmp/x/../y.png", {}, true).error().message,
            "Chart output path '/tmp/x/../y.png' may not contain '..' components");
}

// A chart is as private as an export, wherever it is written.
TEST(ChartFiles, AChosenPathIsWrittenForTheOwnerOnly) {
  test_support::TempDir dir("chart-mode");
  const auto path = (dir.path() / "c.svg").string();
  const std::uint8_t bytes[] = {'<', 's', 'v', 'g', '/', '>'};
  ASSERT_TRUE(write_chart_file(path, bytes, false));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that stat returns beside the permissions; 0600 is read and
  // write for the owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace rurezor::chart
