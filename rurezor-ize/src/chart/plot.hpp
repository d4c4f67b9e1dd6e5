// The chart frame every chart kind shares: caption, margins and label areas,
// axis ranges and their mapping to pixels, the mesh (grid, axes, ticks, tick
// labels, axis descriptions) and the legend box.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chart/canvas.hpp"
#include "chart/category_labels.hpp"
#include "chart/datetime.hpp"

namespace rurezor::chart {

inline constexpr double kCaptionSize = 22;
inline constexpr double kLabelSize = 12;
inline constexpr double kMargin = 10;

/// How the x ticks are chosen and labelled.
struct XTicks {
  enum class Mode : std::uint8_t { Numeric, Category, Time };
  Mode mode = Mode::Numeric;
  std::optional<std::size_t> label_count;        // the requested number of labels
  std::function<std::string(double)> formatter;  // Category and Time
  TimeKind time_kind = TimeKind::Timestamp;      // Time: Date steps by whole days at least
  std::int32_t time_offset = 0;                  // Time: ticks fall on whole units in this offset
  /// Category: when given, every category i is labelled with entry i
  /// (level, wrapped, turned or shortened as room allows), never thinned.
  std::vector<std::string> every_label;
};

struct LegendEntry {
  enum class Glyph : std::uint8_t { Bar, Line, Dot };
  std::string label;
  Rgb color;
  Glyph glyph = Glyph::Bar;
};

class Plot {
 public:
  /// Draws the caption and lays out the plotting area.
  Plot(Canvas& canvas, const std::string& caption, double x_label_area, double y_label_area);

  void set_ranges(double x0, double x1, double y0, double y1);

  /// Keeps the band under the legend box of `entries` free of data: the x
  /// range then ends short of the box's left edge. Called before any drawing.
  void reserve_legend(const std::vector<LegendEntry>& entries);

  [[nodiscard]] double px(double x) const;
  [[nodiscard]] double py(double y) const;
  [[nodiscard]] double left() const { return left_; }
  [[nodiscard]] double right() const { return right_; }
  [[nodiscard]] double top() const { return top_; }
  [[nodiscard]] double bottom() const { return bottom_; }
  /// Where the x range ends: the plotting area's right edge, or short of the legend.
  [[nodiscard]] double data_right() const;

  /// Grid, axes, ticks and their labels, and the axis descriptions; nothing
  /// when `every_label` holds more categories than the axis can label.
  void draw_mesh(const XTicks& x_ticks, const std::string& x_desc, const std::string& y_desc);

  /// The legend box at the middle of the plotting area's right edge.
  void draw_legend(const std::vector<LegendEntry>& entries);

  /// Series are drawn inside the data area only.
  void begin_series() { canvas_.push_clip(left_, top_, data_right(), bottom_); }
  void end_series() { canvas_.pop_clip(); }

  [[nodiscard]] Canvas& canvas() { return canvas_; }

  /// How draw_mesh laid out the labels of `XTicks::every_label`.
  [[nodiscard]] const std::optional<CategoryLabels>& category_labels() const {
    return category_labels_;
  }

 private:
  struct Box {
    double x, y, w, h;
    std::size_t rows;  // entries in a column
    double column_w;
  };
  [[nodiscard]] Box legend_box(const std::vector<LegendEntry>& entries);
  /// Widens the y label area when the widest of `labels` would meet the axis description.
  void fit_y_labels(const std::vector<std::string>& labels, const std::string& y_desc);
  /// The y ticks and their labels for the plot's present height.
  std::vector<double> y_ticks(std::vector<std::string>& labels, double& step) const;
  /// Lays out every category label and deepens the x label area to hold them.
  void fit_category_labels(const std::vector<std::string>& labels, const std::string& x_desc);
  void draw_category_labels(const std::vector<double>& xs);

  Canvas& canvas_;
  double left_ = 0, right_ = 0, top_ = 0, bottom_ = 0;
  double x0_ = 0, x1_ = 1, y0_ = 0, y1_ = 1;
  double x_label_area_, base_x_label_area_, y_label_area_;
  std::optional<double> legend_left_;
  std::optional<CategoryLabels> category_labels_;
};

/// "Nice" tick positions (1, 2 or 5 × 10^k apart) inside [lo, hi], about `target` of them.
[[nodiscard]] std::vector<double> nice_ticks(double lo, double hi, std::size_t target,
                                             double* step_out = nullptr);
/// A tick label for `v` on an axis whose ticks are `step` apart.
[[nodiscard]] std::string number_label(double v, double step);

}  // namespace rurezor::chart
