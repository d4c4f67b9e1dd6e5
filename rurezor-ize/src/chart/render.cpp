/*
 * Turns query rows into image bytes, as SVG built in memory or as PNG written to a temporary file
 * and read back. render_chart checks the row count, resolves the columns, prepares a canvas and
 * hands it to draw, which paints the background and dispatches on the chart type. The bar and
 * histogram paths share one sequence on a Plot: set the ranges, draw the mesh, then draw shapes
 * between begin_series and end_series, mapping values through px and py. A failure travels up as
 * the result's error, and the partly drawn canvas is dropped.
 */
#include "chart/render.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include "chart/columns.hpp"
#include "chart/plot.hpp"
#include "chart/points.hpp"

namespace rurezor::chart {

namespace {

using errors::ErrorCode;
using errors::McpError;

std::string os_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// The temporary PNG: made by mkstemps (exclusive, 0600), closed and removed
// whatever happens.
class TempPng {
 public:
  static std::expected<TempPng, std::string> create() {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::string name = (dir / ".tmpXXXXXX.png").string();
    // mkstemps replaces the six X's in place, so it needs the writable buffer; 4 is the length of
    // `.png`, which must follow them.
    const int fd = ::mkstemps(name.data(), 4);
    if (fd < 0) return std::unexpected(os_text(errno));
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return TempPng(fd, std::move(name));
  }
  // The source is left with -1, which its destructor skips, so the file is closed and unlinked
  // once, by the last holder.
  TempPng(TempPng&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  TempPng& operator=(TempPng&&) = delete;
  ~TempPng() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
    }
  }
  [[nodiscard]] int fd() const { return fd_; }

  // Reads by explicit offset, so the descriptor's own position, which writing the image may have
  // moved, does not matter.
  std::expected<std::vector<std::uint8_t>, std::string> read_all() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(os_text(errno));
    std::vector<std::uint8_t> out(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n =
          ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(done));
      if (n < 0) {
        // A signal interrupted the call before anything was read; `done` is unchanged, so the same
        // range is asked for again.
        if (errno == EINTR) continue;
        return std::unexpected(os_text(errno));
      }
      // End of file before the size fstat gave: the loop stops, and the resize below cuts the
      // unread tail.
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
  }

 private:
  TempPng(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

Result<Plotted> render_bar(Canvas& canvas, const std::vector<Json>& rows,
                           const ChartRequest& request) {
  if (!request.x) return std::unexpected(column_required("x"));
  if (!request.y) return std::unexpected(column_required("y"));
  XAxisKind kind;
  // The option has three states: unset and true both give categories, and only an explicit false
  // reads x as numbers.
  kind.tag = request.x_as_category == false ? XAxisKind::Tag::Numeric : XAxisKind::Tag::Categorical;
  auto points = extract_points(rows, *request.x, *request.y, request.series, kind);
  if (!points) return std::unexpected(std::move(points).error());
  const auto categories = group_categories(*points);
  const double n = static_cast<double>(categories.size());

  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (const auto& [key, list] : *points)
    for (const auto& p : list) {
      lo = std::min(lo, p.y);
      hi = std::max(hi, p.y);
    }
  // 0 stays inside the axis; the pad scales with the values, so rates
  // between 0.1 and 0.2 fill the plot as well as the same rates in percent.
  const double y0 = std::min(lo, 0.0), y1 = std::max(hi, 0.0);
  // Values from 0.1 to 0.2 give y0 = 0, y1 = 0.2 and a pad of 0.02, so the axis runs from -0.02 to
  // 0.22. If all values are 0 the span is 0, and the pad of 1 keeps the range from collapsing.
  const double span = std::fabs(y1 - y0);
  const double pad = span > 0 ? span * 0.1 : 1.0;
  const auto [ys, ye] = request.y_range ? *request.y_range : std::pair{y0 - pad, y1 + pad};

  Plot plot(canvas, request.title.value_or(*request.y + " by " + *request.x), 60, 70);
  // Categories stand at 0, 1, 2 and so on with half a slot on either side: three of them give an
  // axis from -0.5 to 2.5.
  plot.set_ranges(-0.5, n - 0.5, ys, ye);

  const auto legend_entries = series_legend(*points, request, LegendEntry::Glyph::Bar);
  if (!legend_entries) return std::unexpected(legend_entries.error());
  const auto& legend = *legend_entries;
  plot.reserve_legend(legend);

  std::vector<std::string> texts;
  texts.reserve(categories.size());
  for (const auto& c : categories) texts.push_back(c.second);
  texts = strip_common_offset_suffix(texts);
  XTicks ticks;
  ticks.mode = XTicks::Mode::Category;
  ticks.every_label = texts;
  // Numeric x (x_as_category false): each bar stands at its value's place in
  // the sorted list of distinct values, like a category.
  std::map<double, double> slot_of;
  for (std::size_t i = 0; i < categories.size(); ++i)
    slot_of.emplace(categories[i].first, static_cast<double>(i));
  ticks.formatter = [texts](double v) { return category_axis_label(texts, v); };
  plot.draw_mesh(ticks, *request.x, *request.y);
  // The label layout is read after draw_mesh. Rounding up keeps the suggested width sufficient:
  // 800 pixels short by 12.3 become 813.
  if (const auto& laid = plot.category_labels();
      laid && laid->mode == CategoryLabels::Mode::TooMany)
    return std::unexpected(
        too_many_categories(categories.size(), laid->capacity, request,
                            static_cast<std::uint32_t>(std::ceil(request.width + laid->short_by))));

  const double s_count = static_cast<double>(std::max<std::size_t>(1, points->size()));
  // The bars of one category share 0.8 of its slot, leaving 0.2 as a gap to the next. With two
  // series w is 0.4 and the offsets are -0.2 and 0.2, so the bars cover -0.4 to 0 and 0 to 0.4.
  const double w = 0.8 / s_count;
  std::uint64_t plotted = 0;
  std::size_t s = 0;
  plot.begin_series();
  for (const auto& [key, list] : *points) {
    // `s` counts along the same map that series_legend walked, so entry `s` belongs to this
    // series; changing either iteration order would mix up the colours.
    const Rgb color = legend[s].color;
    const double offset = -0.4 + (static_cast<double>(s) + 0.5) * w;
    for (const auto& p : list) {
      double x = p.x;
      if (kind.tag == XAxisKind::Tag::Numeric) {
        // With x values 10, 20 and 40 the bars stand at 0, 1 and 2, evenly spaced whatever the
        // distances between the values.
        auto it = slot_of.find(p.x);
        x = it == slot_of.end() ? p.x : it->second;
      }
      // Bars run from zero to the value, so negative values hang below the zero line.
      canvas.fill_rect(plot.px(x + offset - w / 2), plot.py(0), plot.px(x + offset + w / 2),
                       plot.py(p.y), color);
    }
    plotted += list.size();
    ++s;
  }
  plot.end_series();
  plot.draw_legend(legend);
  return Plotted{plotted, std::nullopt};
}

Result<Plotted> render_histogram(Canvas& canvas, const std::vector<Json>& rows,
                                 const ChartRequest& request) {
  // x wins when both columns are given; the refusal below names the argument that was used.
  const auto& column = request.x ? request.x : request.y;
  if (!column)
    return std::unexpected(
        McpError::make(ErrorCode::SchemaMismatch, "Histogram requires an 'x' or 'y' column name")
            .with_suggestion("Name the numeric column to count in `x` (or `y`)."));
  const auto values = collect_histogram_values(rows, *column);
  if (values.empty()) return std::unexpected(no_histogram_values(request.x ? "x" : "y", *column));
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (double v : values) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  const std::uint32_t bins = request.bins == 0 ? 1 : request.bins;
  const double b = static_cast<double>(bins);
  // When the values are all but equal, a width of 1/bins avoids dividing by zero: ten bins over a
  // constant 5 are 0.1 wide, and everything lands in the first.
  const double w = std::fabs(hi - lo) < 1e-12 ? 1.0 / b : (hi - lo) / b;
  std::vector<std::uint64_t> counts(bins, 0);
  for (double v : values) {
    const double f = std::floor((v - lo) / w);
    std::int64_t idx = 0;
    if (!std::isnan(f)) {
      // Casting a double outside the 64-bit range is undefined, so quotients near the limits are
      // saturated first; NaN keeps index 0.
      if (f >= 9.2e18)
        idx = std::numeric_limits<std::int64_t>::max();
      else if (f <= -9.2e18)
        idx = std::numeric_limits<std::int64_t>::min();
      else
        idx = static_cast<std::int64_t>(f);
    }
    // The largest value falls on the upper edge of the last bin: for 0 to 10 in five bins, 10
    // gives index 5, which is brought back to 4.
    idx = std::clamp<std::int64_t>(idx, 0, static_cast<std::int64_t>(bins) - 1);
    ++counts[static_cast<std::size_t>(idx)];
  }
  const std::uint64_t m = *std::max_element(counts.begin(), counts.end());

  Plot plot(canvas, request.title.value_or("Distribution of " + *column), 50, 60);
  // The sliver added on the right keeps the last bin's edge inside the range; a top count of 10
  // puts the y axis at 12, leaving room above the bar.
  plot.set_ranges(lo, hi + 0.01 * w, 0, static_cast<double>(m) * 1.1 + 1.0);
  XTicks ticks;
  plot.draw_mesh(ticks, *column, "count");
  const Rgb color = palette_color(0);
  plot.begin_series();
  for (std::uint32_t i = 0; i < bins; ++i) {
    const double x0 = lo + static_cast<double>(i) * w;
    canvas.fill_rect(plot.px(x0), plot.py(0), plot.px(x0 + w),
                     plot.py(static_cast<double>(counts[i])), color);
    // A white edge keeps neighbouring bins apart.
    if (counts[i] > 0)
      canvas.stroke_rect(plot.px(x0), plot.py(0), plot.px(x0 + w),
                         plot.py(static_cast<double>(counts[i])), Rgb{255, 255, 255}, 1);
  }
  plot.end_series();
  return Plotted{static_cast<std::uint64_t>(values.size()), std::nullopt};
}

Result<Plotted> draw(Canvas& canvas, const std::vector<Json>& rows, const ChartRequest& request) {
  // The background has to come first, since whatever is drawn later covers it.
  canvas.fill_rect(0, 0, canvas.width(), canvas.height(), Rgb{255, 255, 255});
  switch (request.chart_type) {
    case ChartType::Bar:
      return render_bar(canvas, rows, request);
    case ChartType::Histogram:
      return render_histogram(canvas, rows, request);
    case ChartType::Line:
      return render_line_or_scatter(canvas, rows, request, true);
    case ChartType::Scatter:
      return render_line_or_scatter(canvas, rows, request, false);
  }
  return std::unexpected(rendering_error("unknown chart type"));
}

}  // namespace

Result<std::vector<LegendEntry>> series_legend(const SeriesPoints& points,
                                               const ChartRequest& request,
                                               LegendEntry::Glyph glyph) {
  std::vector<LegendEntry> out;
  out.reserve(points.size());
  std::size_t unmapped_past_palette = 0;
  for (const auto& [key, list] : points) {
    // Taken before the push, so it is this series' position in key order, and the palette is
    // indexed by it.
    const std::size_t index = out.size();
    // A series with its own colour in `color_map` never counts against the palette, however late
    // it comes in key order.
    if (index >= kPaletteSize && !request.color_map.contains(key)) ++unmapped_past_palette;
    // Only the label falls back to the y column's name; the colour is still looked up by the
    // original, empty key.
    out.push_back({key.empty() ? request.y.value_or("") : key,
                   series_color(request.color_map, key, index), glyph});
  }
  // Point labels name every point's series, so past the palette the colours
  // may repeat there; a legend has only the colours to tell series apart.
  if (unmapped_past_palette > 0 && !request.label_points)
    return std::unexpected(too_many_series(out.size(), kPaletteSize, request.series));
  return out;
}

McpError rendering_error(std::string_view description) {
  return McpError{ErrorCode::InternalError, fmt::format("Chart rendering error: {}", description),
                  std::nullopt};
}

Result<RenderedChart> render_chart(const std::vector<Json>& rows, std::uint64_t row_count,
                                   const ChartRequest& given) {
  if (row_count == 0)
    return std::unexpected(
        McpError::make(ErrorCode::EmptyData, "No rows returned from SQL query — nothing to chart")
            .with_suggestion("Check the query's WHERE clause and joins: the chart needs at least "
                             "one row."));
  // The limit is tested on the full count, not on `rows`, which may hold fewer; drawing those
  // alone would silently leave data out.
  if (row_count > kChartRowLimit)
    return std::unexpected(too_many_rows(row_count, kChartRowLimit, given.chart_type));
  auto resolved_request = resolve_chart_columns(rows, given);
  if (!resolved_request) return std::unexpected(std::move(resolved_request).error());
  // From here on the resolved request is used, not `given`; the reference stays valid because
  // `resolved_request` lives to the end of the function.
  const ChartRequest& request = *resolved_request;
  RenderedChart out;
  out.mime_type = mime_type(request.format);
  if (request.format == ChartFormat::Svg) {
    auto canvas = make_svg_canvas(request.width, request.height);
    auto plotted = draw(*canvas, rows, request);
    if (!plotted) return std::unexpected(std::move(plotted).error());
    auto bytes = canvas->finish();
    if (!bytes) return std::unexpected(rendering_error(bytes.error()));
    out.bytes = std::move(*bytes);
    out.rows_plotted = plotted->points;
    out.labels_omitted = plotted->labels_omitted;
    return out;
  }
  // Declared outside the block below so that the file outlives the canvas writing to its
  // descriptor, on early returns too.
  auto temp = TempPng::create();
  if (!temp)
    return std::unexpected(McpError::make(
        ErrorCode::InternalError, fmt::format("Cannot create temp PNG file: {}", temp.error())));
  {
    auto canvas = make_png_canvas(request.width, request.height, temp->fd());
    if (!canvas) return std::unexpected(rendering_error(canvas.error()));
    auto plotted = draw(**canvas, rows, request);
    if (!plotted) return std::unexpected(std::move(plotted).error());
    // A failed finish must stop here, or an incomplete image would be read back as the result.
    if (auto done = (*canvas)->finish(); !done)
      return std::unexpected(rendering_error(done.error()));
    out.rows_plotted = plotted->points;
    out.labels_omitted = plotted->labels_omitted;
  }
  // The block above has ended, so the canvas is destroyed before its file is read.
  auto bytes = temp->read_all();
  if (!bytes)
    return std::unexpected(McpError::make(
        ErrorCode::InternalError, fmt::format("Cannot read rendered PNG: {}", bytes.error())));
  out.bytes = std::move(*bytes);
  return out;
}

}  // namespace rurezor::chart
