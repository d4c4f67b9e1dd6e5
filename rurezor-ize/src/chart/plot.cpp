/*
 * Lays out and paints a chart's frame: caption, grid, axes, tick labels and legend, and maps data
 * values to pixels for whoever draws the series. The plot edges are shared state that each step
 * reads and some steps move. A caller therefore sets the ranges, reserves the legend, draws the
 * mesh, and only then converts points, since the mesh may shift the left and bottom edges to make
 * room for labels. The legend itself comes last.
 */
#include "chart/plot.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "chart/points.hpp"
#include "chart/time_ticks.hpp"

namespace rurezor::chart {

namespace {

constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kGrid{0xe6, 0xe6, 0xe6};
constexpr Rgb kWhite{255, 255, 255};
constexpr double kTickLength = 5;
// Between a y tick label's right edge and its tick.
constexpr double kTickLabelGap = 3;
// Between the rotated y-axis description and the widest y tick label.
constexpr double kDescGap = 4;
// Between the last data position and the legend box.
constexpr double kLegendGap = 6;
constexpr double kLegendGlyphArea = 30, kLegendInner = 10, kLegendRow = 20;
constexpr double kLegendColumnGap = 12;

// Categories sit on whole numbers, so ticks do too. For -0.45 to 9.45 with a count of 4, the
// positions 0 to 9 make n = 10 and step = 3, giving 0, 3, 6 and 9. The small tolerance keeps an
// end that rounding has moved just past a whole number.
std::vector<double> category_ticks(double lo, double hi, std::size_t count) {
  std::vector<double> out;
  const double first = std::ceil(lo - 1e-9);
  const double last = std::floor(hi + 1e-9);
  // Written as a negated comparison so that NaN ends here as well.
  if (!(last >= first) || count == 0) return out;
  const double n = last - first + 1;
  if (n > 1e6) return out;
  const double step = std::max(1.0, std::ceil(n / static_cast<double>(count)));
  for (double v = first; v <= last; v += step) out.push_back(v);
  return out;
}

}  // namespace

// Picks the smallest step of 1, 2, 5 or 10 times a power of ten that is at least the raw spacing.
// For 0 to 100 with a target of 6, raw is 16.7 and the step 20, giving 0, 20, up to 100. A range
// that is empty, reversed or not finite gives no ticks and leaves `step_out` untouched.
std::vector<double> nice_ticks(double lo, double hi, std::size_t target, double* step_out) {
  std::vector<double> out;
  if (!std::isfinite(lo) || !std::isfinite(hi) || !(hi > lo) || target == 0) return out;
  const double raw = (hi - lo) / static_cast<double>(target);
  const double mag = std::pow(10.0, std::floor(std::log10(raw)));
  double step = mag * 10;
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (mag * m >= raw) {
      step = mag * m;
      break;
    }
  }
  if (step_out != nullptr) *step_out = step;
  const double first = std::ceil(lo / step - 1e-9);
  // Each tick is a multiple of the step and not a running sum, so rounding errors do not add up.
  // The tolerance keeps an end tick that lands a hair outside, and the cap bounds the list at
  // 1000.
  for (double k = first; k * step <= hi + step * 1e-9 && out.size() < 1000; k += 1) {
    double v = k * step;
    // Turns a rounding residue or a negative zero into a plain 0.
    if (std::fabs(v) < step * 1e-9) v = 0;
    out.push_back(v);
  }
  return out;
}

std::string number_label(double v, double step) {
  if (!std::isfinite(v)) return {};
  const double a = std::fabs(v);
  // Very large or very small values would need long digit strings, so they switch to three
  // significant digits.
  if (a != 0 && (a >= 1e15 || a < 1e-6)) return fmt::format("{:.3g}", v);
  int decimals = 0;
  // Takes as many decimals as the step needs: 0.05 gives ceil(1.301) = 2, so 0.15 prints as
  // "0.15". The subtraction stops a step of 0.1 from rounding up to two decimals when the
  // logarithm is slightly off.
  if (step > 0 && step < 1) decimals = static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
  decimals = std::clamp(decimals, 0, 10);
  std::string s = fmt::format("{:.{}f}", v, decimals);
  if (s == "-0") s = "0";
  return s;
}

// Draws the caption at once, because its height decides where the plot area begins. The edges set
// here are provisional, and right and bottom stay at least 1 px past left and top even on a tiny
// canvas.
Plot::Plot(Canvas& canvas, const std::string& caption, double x_label_area, double y_label_area)
    : canvas_(canvas),
      x_label_area_(x_label_area),
      base_x_label_area_(x_label_area),
      y_label_area_(y_label_area) {
  double top = kMargin;
  if (!caption.empty()) {
    const TextSize ts = canvas_.measure(caption, kCaptionSize);
    canvas_.text(canvas_.width() / 2, top, caption, kCaptionSize, kBlack, HAlign::Center,
                 VAlign::Top);
    top += ts.height + 8;
  }
  left_ = kMargin + y_label_area_;
  right_ = std::max(left_ + 1, canvas_.width() - kMargin);
  top_ = top;
  bottom_ = std::max(top_ + 1, canvas_.height() - kMargin - x_label_area_);
}

// The ends may come in either order: a reversed range mirrors the axis, and the mesh sorts them
// itself before it computes ticks.
void Plot::set_ranges(double x0, double x1, double y0, double y1) {
  x0_ = x0;
  x1_ = x1;
  y0_ = y0;
  y1_ = y1;
}

double Plot::data_right() const {
  if (!legend_left_) return right_;
  return std::max(left_ + 1, *legend_left_ - kLegendGap);
}

// Maps x linearly between the left edge and the legend's reserve. With edges 80 and 780 and a
// range of 0 to 10, x = 5 lands on 430. Values outside the range are not clamped, and a zero or
// infinite span puts everything on the left edge.
double Plot::px(double x) const {
  const double span = x1_ - x0_;
  if (span == 0 || !std::isfinite(span)) return left_;
  return left_ + (x - x0_) / span * (data_right() - left_);
}

Plot::Box Plot::legend_box(const std::vector<LegendEntry>& entries) {
  double widest = 0;
  for (const auto& e : entries)
    widest = std::max(widest, canvas_.measure(e.label, kLabelSize).width);
  // Entries that do not fit one column above each other go on in further
  // columns to its right.
  const double room = (bottom_ - top_) - kLegendInner * 2 + (kLegendRow - 14);
  const std::size_t per_column =
      std::max<std::size_t>(1, static_cast<std::size_t>(std::max(0.0, room) / kLegendRow));
  const std::size_t columns = (entries.size() + per_column - 1) / per_column;
  // The columns share the entries evenly.
  const std::size_t rows = columns == 0 ? 0 : (entries.size() + columns - 1) / columns;
  const double column_w = kLegendGlyphArea + widest;
  const double w = kLegendInner * 2 + column_w * static_cast<double>(columns) +
                   kLegendColumnGap * static_cast<double>(columns > 0 ? columns - 1 : 0);
  const double h = kLegendInner * 2 + kLegendRow * static_cast<double>(rows) - (kLegendRow - 14);
  return {right_ - 5 - w, top_ + ((bottom_ - top_) - h) / 2, w, h, rows, column_w};
}

void Plot::reserve_legend(const std::vector<LegendEntry>& entries) {
  if (entries.empty()) return;
  // Only the left edge is stored; drawing computes the box again, so both calls should get the
  // same entries.
  legend_left_ = legend_box(entries).x;
}

// Widens the left margin to fit the widest y label and the turned description. It never shrinks
// it, which lets the repeated fitting in the mesh settle. Each label counts as at least 7 px per
// character, even if measured narrower.
void Plot::fit_y_labels(const std::vector<std::string>& labels, const std::string& y_desc) {
  double widest = 0;
  for (const auto& l : labels)
    widest = std::max(
        {widest, canvas_.measure(l, kLabelSize).width, static_cast<double>(char_count(l)) * 7});
  const double desc = y_desc.empty() ? 0 : canvas_.measure(y_desc, kLabelSize).height + kDescGap;
  const double needed = kMargin + desc + widest + kTickLabelGap + kTickLength;
  if (needed <= left_) return;
  left_ = needed;
  right_ = std::max(left_ + 1, right_);
}

// Pixel rows grow downward, so larger values are subtracted from the bottom edge.
double Plot::py(double y) const {
  const double span = y1_ - y0_;
  if (span == 0 || !std::isfinite(span)) return bottom_;
  return bottom_ - (y - y0_) / span * (bottom_ - top_);
}

// Works in two phases: first it settles the edges from the label sizes, then it paints the grid,
// the axes, the ticks and the descriptions. Painting before the edges are final would leave the
// frame and the data out of line.
void Plot::draw_mesh(const XTicks& x_ticks, const std::string& x_desc, const std::string& y_desc) {
  const double lo_x = std::min(x0_, x1_), hi_x = std::max(x0_, x1_);
  double y_step = 1;
  std::vector<std::string> y_labels;
  auto ys = y_ticks(y_labels, y_step);
  // The label areas grow before anything is placed, so every position below
  // already uses the final edges.
  fit_y_labels(y_labels, y_desc);
  if (x_ticks.mode == XTicks::Mode::Category && !x_ticks.every_label.empty()) {
    // Deeper x labels shorten the plot, which may change the y ticks and so
    // the y labels' width, which changes the room of each category.
    for (int pass = 0; pass < 3; ++pass) {
      const double before = left_;
      fit_category_labels(x_ticks.every_label, x_desc);
      ys = y_ticks(y_labels, y_step);
      fit_y_labels(y_labels, y_desc);
      // An exact comparison is enough, as the left edge is only reassigned when it has to grow.
      // Three passes bound the work if it keeps growing.
      if (left_ == before) break;
    }
    // The chart is refused: nothing is worth drawing.
    if (category_labels_->mode == CategoryLabels::Mode::TooMany) return;
  }
  const double plot_w = data_right() - left_;

  std::vector<double> xs;
  double x_step = 1;
  switch (x_ticks.mode) {
    case XTicks::Mode::Numeric: {
      const std::size_t target = x_ticks.label_count.value_or(
          std::clamp<std::size_t>(static_cast<std::size_t>(plot_w / 80), 2, 10));
      xs = nice_ticks(lo_x, hi_x, target, &x_step);
      break;
    }
    case XTicks::Mode::Category:
      // Laid-out labels put a tick at each category index; otherwise the ticks are thinned to the
      // wanted count.
      if (category_labels_)
        for (std::size_t i = 0; i < x_ticks.every_label.size(); ++i)
          xs.push_back(static_cast<double>(i));
      else
        xs = category_ticks(lo_x, hi_x, x_ticks.label_count.value_or(10));
      break;
    case XTicks::Mode::Time:
      xs = time_ticks(lo_x, hi_x, x_ticks.label_count.value_or(5), x_ticks.time_kind,
                      x_ticks.time_offset);
      break;
  }

  // The grid goes first so that the axes and ticks paint over it. Its horizontal lines run to the
  // right edge, beneath the legend's reserve.
  for (double v : ys) canvas_.line(left_, py(v), right_, py(v), kGrid, 1);
  for (double v : xs) canvas_.line(px(v), top_, px(v), bottom_, kGrid, 1);
  canvas_.line(left_, top_, left_, bottom_, kBlack, 1);
  canvas_.line(left_, bottom_, right_, bottom_, kBlack, 1);

  for (std::size_t i = 0; i < ys.size(); ++i) {
    const double y = py(ys[i]);
    canvas_.line(left_ - kTickLength, y, left_, y, kBlack, 1);
    canvas_.text(left_ - kTickLength - kTickLabelGap, y, y_labels[i], kLabelSize, kBlack,
                 HAlign::Right, VAlign::Middle);
  }
  // Minus infinity lets the first label pass the spacing test.
  double last_label_right = -std::numeric_limits<double>::infinity();
  if (category_labels_) {
    draw_category_labels(xs);
    // The category labels have drawn their own ticks, so emptying the list makes the loop below do
    // nothing.
    xs.clear();
  }
  for (double v : xs) {
    const double x = px(v);
    canvas_.line(x, bottom_, x, bottom_ + kTickLength, kBlack, 1);
    const std::string label = x_ticks.mode == XTicks::Mode::Numeric || !x_ticks.formatter
                                  ? number_label(v, x_step)
                                  : x_ticks.formatter(v);
    // A label that would run off the canvas, or into the label before it, is
    // left out rather than cut or overprinted.
    const double half = label.empty() ? 0 : canvas_.measure(label, kLabelSize).width / 2;
    if (!label.empty() && x - half >= 0 && x + half <= canvas_.width() &&
        x - half >= last_label_right + 6) {
      canvas_.text(x, bottom_ + kTickLength + 2, label, kLabelSize, kBlack, HAlign::Center,
                   VAlign::Top);
      last_label_right = x + half;
    }
  }
  if (!x_desc.empty())
    canvas_.text((left_ + right_) / 2, bottom_ + x_label_area_, x_desc, kLabelSize, kBlack,
                 HAlign::Center, VAlign::Bottom);
  if (!y_desc.empty())
    canvas_.text(kMargin, (top_ + bottom_) / 2, y_desc, kLabelSize, kBlack, HAlign::Center,
                 VAlign::Top, /*vertical=*/true);
}

// Refills `labels` in step with the returned ticks, so index i belongs to the same tick in both. A
// plot 340 px high aims for 8 ticks.
std::vector<double> Plot::y_ticks(std::vector<std::string>& labels, double& step) const {
  const double lo_y = std::min(y0_, y1_), hi_y = std::max(y0_, y1_);
  // About one tick per 40 px, at most ten.
  const std::size_t target =
      std::clamp<std::size_t>(static_cast<std::size_t>((bottom_ - top_) / 40), 2, 10);
  auto ys = nice_ticks(lo_y, hi_y, target, &step);
  labels.clear();
  labels.reserve(ys.size());
  for (double v : ys) labels.push_back(number_label(v, step));
  return ys;
}

// Decides how the category labels are set and how deep the area under the plot must be, then moves
// the bottom edge to match. It starts from the base area and not the current one, so repeated
// calls do not pile up height.
void Plot::fit_category_labels(const std::vector<std::string>& labels, const std::string& x_desc) {
  const double line_h = canvas_.measure("Ag", kLabelSize).height;
  const double desc_h = x_desc.empty() ? 0 : canvas_.measure(x_desc, kLabelSize).height + 2;
  // Turned labels may take up to two fifths of the image's height.
  const double max_area = std::max(base_x_label_area_, canvas_.height() * 0.4);
  CategoryLabelRoom room;
  // Neighbouring categories are one unit apart, so this is the width each may use. It depends on
  // the left edge, which is why the mesh repeats the fitting.
  room.slot = std::fabs(px(1) - px(0));
  room.line_height = line_h;
  room.gap = kTickLength + 2;
  // Leaves at least one line of text even where the image is too low for more.
  room.max_length = std::max(line_h, max_area - room.gap - desc_h - 2);
  category_labels_ = lay_out_category_labels(
      labels, room, [&](std::string_view t) { return canvas_.measure(t, kLabelSize).width; });
  const double area = std::max(base_x_label_area_, category_labels_->depth + 2 + desc_h);
  x_label_area_ = area;
  bottom_ = std::max(top_ + 1, canvas_.height() - kMargin - area);
}

void Plot::draw_category_labels(const std::vector<double>& xs) {
  const auto& layout = *category_labels_;
  if (layout.mode == CategoryLabels::Mode::TooMany) return;
  const double line_h = canvas_.measure("Ag", kLabelSize).height;
  const double top = bottom_ + kTickLength + 2;
  // Tick i takes the lines of category i; the shorter list bounds the loop.
  for (std::size_t i = 0; i < xs.size() && i < layout.lines.size(); ++i) {
    const double x = px(xs[i]);
    canvas_.line(x, bottom_, x, bottom_ + kTickLength, kBlack, 1);
    const auto& lines = layout.lines[i];
    if (layout.mode == CategoryLabels::Mode::Turned) {
      // A turned label is a single line, so only the first is used.
      canvas_.text(x, top, lines.front(), kLabelSize, kBlack, HAlign::Right, VAlign::Middle,
                   /*vertical=*/true);
      continue;
    }
    for (std::size_t k = 0; k < lines.size(); ++k)
      canvas_.text(x, top + line_h * static_cast<double>(k), lines[k], kLabelSize, kBlack,
                   HAlign::Center, VAlign::Top);
  }
}

// Meant to run after the series are drawn, as the nearly opaque white box hides what lies beneath
// it.
void Plot::draw_legend(const std::vector<LegendEntry>& entries) {
  if (entries.empty()) return;
  const auto [x, y, w, h, rows, column_w] = legend_box(entries);
  canvas_.fill_rect(x, y, x + w, y + h, kWhite, 0.9);
  canvas_.stroke_rect(x, y, x + w, y + h, kBlack, 1);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // Fills column by column: with 13 rows, entry 13 opens the second column at row 0. `rows` is
    // at least 1 because an empty list has already returned.
    const double column = static_cast<double>(i / rows);
    const double gx = x + kLegendInner + column * (column_w + kLegendColumnGap);
    // The 7 is half of the 14 px an entry occupies, so `gy` is the middle of the row and both
    // glyph and text are centred on it.
    const double gy = y + kLegendInner + 7 + kLegendRow * static_cast<double>(i % rows);
    switch (e.glyph) {
      case LegendEntry::Glyph::Bar:
        canvas_.fill_rect(gx, gy - 5, gx + 12, gy + 5, e.color);
        break;
      case LegendEntry::Glyph::Line:
        canvas_.line(gx, gy, gx + 16, gy, e.color, 2);
        break;
      case LegendEntry::Glyph::Dot: {
        const std::pair<double, double> c{gx + 8, gy};
        canvas_.circles(std::span(&c, 1), 4, e.color);
        break;
      }
    }
    canvas_.text(gx + kLegendGlyphArea, gy, e.label, kLabelSize, kBlack, HAlign::Left,
                 VAlign::Middle);
  }
}

}  // namespace rurezor::chart
