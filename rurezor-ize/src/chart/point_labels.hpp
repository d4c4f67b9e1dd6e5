// Where the text labels of a chart's points go: each beside its point where
// it covers no other label and no marker, inside the plotting area; a label
// with no such place is left out and counted.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rurezor::chart {

struct LabelBox {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  [[nodiscard]] bool overlaps(const LabelBox& o) const {
    return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1;
  }
};

struct PointLabel {
  double px = 0, py = 0;  // the point, in pixels
  double width = 0, height = 0;
  /// The place tried first, as the top-left corner's offset from the point.
  double dx = 0, dy = 0;
};

struct LabelPlacement {
  /// Per label: its top-left corner, or nothing when it was left out.
  std::vector<std::optional<std::pair<double, double>>> at;
  std::size_t omitted = 0;
};

/// Places `labels` in order; `markers` are the centres of the drawn points,
/// each `marker_radius` around, which no label may cover.
[[nodiscard]] LabelPlacement place_point_labels(
    const std::vector<PointLabel>& labels, const std::vector<std::pair<double, double>>& markers,
    double marker_radius, const LabelBox& area);

}  // namespace rurezor::chart
