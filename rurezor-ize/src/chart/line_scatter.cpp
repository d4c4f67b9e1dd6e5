// Line charts and scatter plots: x read as numbers, categories or a
// proportional time axis; padded or fixed ranges; a legend or point labels.

#include <algorithm>
#include <cmath>
#include <limits>

#include "chart/plot.hpp"
#include "chart/point_labels.hpp"
#include "chart/points.hpp"
#include "chart/render.hpp"

namespace rurezor::chart {

namespace {

// Used for measuring and for drawing the point labels; the two must agree or the reserved boxes
// would not fit the text.
constexpr double kPointLabelSize = 11;

// Decides how x is read. An explicit `x_as_category` wins; otherwise the first non-null x value
// speaks for the whole column. A number or boolean gives a numeric axis, a string that parses as a
// date or time gives a time axis, and anything else stays categorical, as do empty or all-null
// rows.
XAxisKind choose_kind(const std::vector<Json>& rows, const ChartRequest& request) {
  XAxisKind kind;
  // The setting has three states: an unset optional equals neither false nor true, so it passes
  // both tests and the data decides.
  if (request.x_as_category == false) {
    kind.tag = XAxisKind::Tag::Numeric;
    return kind;
  }
  kind.tag = XAxisKind::Tag::Categorical;
  if (request.x_as_category == true) return kind;
  // The first row whose x is not NULL decides: a NULL says nothing of the
  // column's type, and a time axis then names the NULLs it cannot place.
  const Json* first = nullptr;
  for (const auto& row : rows) {
    if (!row.is_object()) return kind;
    auto cell = row.find(*request.x);
    if (cell == row.end()) return kind;
    if (!cell->is_null()) {
      first = &*cell;
      break;
    }
  }
  if (first == nullptr) return kind;
  const Json* it = first;
  if (it->is_number() || it->is_boolean()) {
    kind.tag = XAxisKind::Tag::Numeric;
  } else if (it->is_string()) {
    if (auto p = parse_chart_datetime(it->get_ref<const std::string&>())) {
      switch (p->kind) {
        case TimeKind::Date:
          kind.tag = XAxisKind::Tag::Date;
          break;
        case TimeKind::Timestamp:
          kind.tag = XAxisKind::Tag::Timestamp;
          break;
        case TimeKind::TimestampTz:
          kind.tag = XAxisKind::Tag::TimestampTz;
          // The offset of this one value is used for the labels of the whole axis, even if later
          // rows carry others.
          kind.offset_seconds = p->offset_seconds;
          break;
      }
    }
  }
  return kind;
}

std::uint32_t saturating_u32(std::uint64_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

// The x axis's tick labels: dates and times as their kind writes them, or
// the categories without the offset suffix they share; numbers by default.
XTicks x_ticks(const XAxisKind& kind, const SeriesPoints& points, double xs, std::uint32_t width) {
  XTicks ticks;
  if (kind.is_time()) {
    const TimeKind tk = kind.time_kind();
    const std::int32_t off = kind.offset_seconds;
    const std::string first = format_chart_datetime(xs, tk, off);
    // The start of the axis serves as the sample for label width. The floor of 10 characters
    // covers a start that cannot be formatted and yields an empty text. At width 800 a date takes
    // 10 * 7 + 10 = 80 px, so 10 labels; a timestamp of 19 characters takes 143 px, so 5.
    const std::size_t c = std::max<std::size_t>(char_count(first), 10);
    const std::uint32_t per = saturating_u32(static_cast<std::uint64_t>(c) * 7 + 10);
    ticks.mode = XTicks::Mode::Time;
    ticks.label_count = std::max<std::size_t>(2, width / per);
    ticks.time_kind = tk;
    ticks.time_offset = tk == TimeKind::TimestampTz ? off : 0;
    // Captures by value because the formatter is called after this function has returned; the
    // category formatter below copies its texts for the same reason.
    ticks.formatter = [tk, off](double v) { return format_chart_datetime(v, tk, off); };
  } else if (kind.tag == XAxisKind::Tag::Categorical) {
    std::vector<std::string> texts;
    for (const auto& c : group_categories(points)) texts.push_back(c.second);
    texts = strip_common_offset_suffix(texts);
    ticks.mode = XTicks::Mode::Category;
    ticks.label_count = category_label_count(texts, width);
    ticks.formatter = [texts](double v) { return category_axis_label(texts, v); };
  }
  return ticks;
}

}  // namespace

// Extracts the points per series, fixes the ranges, draws the mesh and then each series. With
// `label_points`, labels are collected during the loop and placed at the end in place of a legend.
// The order matters: the mesh settles the plot's edges, so pixel positions may be computed only
// after it.
Result<Plotted> render_line_or_scatter(Canvas& canvas, const std::vector<Json>& rows,
                                       const ChartRequest& request, bool is_line) {
  if (!request.x) return std::unexpected(column_required("x"));
  if (!request.y) return std::unexpected(column_required("y"));
  const XAxisKind kind = choose_kind(rows, request);
  auto points = extract_points(rows, *request.x, *request.y, request.series, kind);
  if (!points) return std::unexpected(std::move(points).error());

  const Bounds b = point_bounds(*points);
  auto padded = [](double lo, double hi) {
    // Adds 5 percent on each side, so 0 to 100 becomes about -5 to 105. The tiny constant keeps
    // the span above zero when the values near zero are all equal.
    const double p = std::fabs(hi - lo) * 0.05 + 1e-9;
    return std::pair{lo - p, hi + p};
  };
  // A range given in the request is used exactly, without padding.
  const auto [xs, xe] = request.x_range ? *request.x_range : padded(b.x_min, b.x_max);
  const auto [ys, ye] = request.y_range ? *request.y_range : padded(b.y_min, b.y_max);

  const std::string caption = request.title.value_or(is_line ? "Line chart" : "Scatter plot");
  const bool numeric = kind.tag == XAxisKind::Tag::Numeric;
  Plot plot(canvas, caption, numeric ? 50 : 60, 70);
  plot.set_ranges(xs, xe, ys, ye);

  const auto legend_entries =
      series_legend(*points, request, is_line ? LegendEntry::Glyph::Line : LegendEntry::Glyph::Dot);
  if (!legend_entries) return std::unexpected(legend_entries.error());
  const auto& legend = *legend_entries;
  // Must precede the mesh, since the reserved box narrows the area x values are mapped to.
  // Labelled points have no legend and keep the full width.
  if (!request.label_points) plot.reserve_legend(legend);

  const XTicks ticks = x_ticks(kind, *points, xs, request.width);
  plot.draw_mesh(ticks, *request.x, *request.y);

  // Points in the right quarter get their label on the left, and points in the lowest 15 percent
  // get it raised further, which keeps the text away from the edges.
  const double x75 = xs + (xe - xs) * 0.75;
  const double y15 = ys + (ye - ys) * 0.15;
  std::vector<PointLabel> labels;
  std::vector<const std::string*> label_texts;
  std::vector<std::pair<double, double>> markers;
  Plotted plotted;
  // Walks the legend in step with the series, so the legend must hold one entry per series in the
  // same order as `points`.
  std::size_t s = 0;
  std::vector<std::pair<double, double>> pixels;
  const double label_h = request.label_points ? canvas.measure("Ag", kPointLabelSize).height : 0;
  plot.begin_series();
  for (const auto& [key, list] : *points) {
    const Rgb color = legend[s].color;
    const std::string& label = legend[s].label;
    std::vector<ChartPoint> copy = list;
    if (is_line)
      std::stable_sort(copy.begin(), copy.end(),
                       [](const ChartPoint& a, const ChartPoint& b2) { return a.x < b2.x; });
    pixels.clear();
    pixels.reserve(copy.size());
    // `pixels` stays parallel to `copy`, which the label loop below relies on when it uses one
    // index for both.
    for (const auto& p : copy) pixels.emplace_back(plot.px(p.x), plot.py(p.y));
    if (is_line)
      canvas.polyline(pixels, color, 2);
    else
      canvas.circles(pixels, 4, color);
    if (request.label_points) {
      const std::uint64_t chars = char_count(label);
      // Estimates 7 px per character: a three-character label gives w = 21, so to the left of its
      // point it starts at dx = -27. The cap bounds very long labels at the 32-bit maximum.
      const double w = static_cast<double>(std::min<std::uint64_t>(
          chars * 7, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())));
      // The box a label keeps clear: at least the width the offsets assume.
      const double box_w = std::max(w, canvas.measure(label, kPointLabelSize).width);
      for (std::size_t i = 0; i < copy.size(); ++i) {
        const double dx = copy[i].x >= x75 ? -6 - w : 6;
        const double dy = copy[i].y <= y15 ? -20 : -12;
        labels.push_back({pixels[i].first, pixels[i].second, box_w, label_h, dx, dy});
        // Points into `legend_entries`, which outlives the loop and is not changed; the list runs
        // parallel to `labels`.
        label_texts.push_back(&label);
      }
      markers.insert(markers.end(), pixels.begin(), pixels.end());
    }
    plotted.points += list.size();
    ++s;
  }
  plot.end_series();
  if (request.label_points) {
    // Waits until all series are drawn, so the markers of each one are known and no later line
    // covers a label.
    const auto placed = place_point_labels(labels, markers, is_line ? 2 : 4,
                                           {plot.left(), plot.top(), plot.right(), plot.bottom()});
    for (std::size_t i = 0; i < labels.size(); ++i)
      if (const auto& at = placed.at[i])
        canvas.text(at->first, at->second, *label_texts[i], kPointLabelSize, Rgb{0, 0, 0},
                    HAlign::Left, VAlign::Top);
    plotted.labels_omitted = placed.omitted;
  }
  // Drawn after the series so that its box covers any line passing beneath it.
  if (!request.label_points) plot.draw_legend(legend);
  return plotted;
}

}  // namespace rurezor::chart
