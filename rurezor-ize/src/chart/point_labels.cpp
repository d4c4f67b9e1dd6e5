/*
 * Places labels greedily, in the order given. The marker boxes enter the grid before any label is
 * tried, so a label avoids every finite point, not just its own. Each label then takes the first
 * candidate position that lies inside the area and clear of the grid, and its box is added for the
 * labels after it. Earlier labels therefore win contested room, and nothing moves once placed.
 */
#include "chart/point_labels.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>

namespace rurezor::chart {

namespace {

// Between a label and anything else it stands beside.
constexpr double kClearance = 1;
// Between a point and its label's nearest edge.
constexpr double kOffset = 6;
constexpr double kCell = 16;

// The boxes taken so far, bucketed by the cells of a square grid they touch,
// so a check looks at its neighbourhood only.
class BoxGrid {
 public:
  void add(const LabelBox& b) {
    const std::size_t id = boxes_.size();
    boxes_.push_back(b);
    for_cells(b, [&](std::int64_t key) { cells_[key].push_back(id); });
  }
  // Boxes that only touch count as free, as `overlaps` is strict. A return inside the lambda ends
  // one cell's scan only, so `clear` makes the remaining cells return at once.
  [[nodiscard]] bool free(const LabelBox& b) const {
    bool clear = true;
    for_cells(b, [&](std::int64_t key) {
      if (!clear) return;
      auto it = cells_.find(key);
      if (it == cells_.end()) return;
      for (std::size_t id : it->second)
        if (boxes_[id].overlaps(b)) {
          clear = false;
          return;
        }
    });
    return clear;
  }

 private:
  template <class F>
  static void for_cells(const LabelBox& b, F&& f) {
    const auto c0 = static_cast<std::int64_t>(std::floor(b.x0 / kCell));
    const auto c1 = static_cast<std::int64_t>(std::floor(b.x1 / kCell));
    const auto r0 = static_cast<std::int64_t>(std::floor(b.y0 / kCell));
    const auto r1 = static_cast<std::int64_t>(std::floor(b.y1 / kCell));
    // Distant cells may share a key; that only adds boxes to compare, since `free` tests the real
    // coordinates.
    for (auto r = r0; r <= r1; ++r)
      for (auto c = c0; c <= c1; ++c) f(r * 1'000'003 + c);
  }
  std::vector<LabelBox> boxes_;
  std::unordered_map<std::int64_t, std::vector<std::size_t>> cells_;
};

}  // namespace

LabelPlacement place_point_labels(const std::vector<PointLabel>& labels,
                                  const std::vector<std::pair<double, double>>& markers,
                                  double marker_radius, const LabelBox& area) {
  LabelPlacement out;
  out.at.reserve(labels.size());
  BoxGrid taken;
  const double r = marker_radius + kClearance;
  for (const auto& [x, y] : markers)
    if (std::isfinite(x) && std::isfinite(y)) taken.add({x - r, y - r, x + r, y + r});
  for (const auto& l : labels) {
    const double w = l.width, h = l.height;
    // The preferred place first, then right, left, above and below of the point.
    const std::pair<double, double> tries[] = {
        {l.dx, l.dy},
        {kOffset, -h / 2},
        {-kOffset - w, -h / 2},
        {-w / 2, -kOffset - h},
        {-w / 2, kOffset},
        {kOffset, -kOffset - h},
        {-kOffset - w, -kOffset - h},
        {kOffset, kOffset},
        {-kOffset - w, kOffset},
    };
    std::optional<std::pair<double, double>> chosen;
    if (std::isfinite(l.px) && std::isfinite(l.py)) {
      for (const auto& [dx, dy] : tries) {
        // For a point at (100, 50) and a 40 by 12 label, the right-hand try spans (106, 44) to
        // (146, 56), the left-hand one (54, 44) to (94, 56).
        const LabelBox box{l.px + dx, l.py + dy, l.px + dx + w, l.py + dy + h};
        if (box.x0 < area.x0 || box.y0 < area.y0 || box.x1 > area.x1 || box.y1 > area.y1) continue;
        const LabelBox kept{box.x0 - kClearance, box.y0 - kClearance, box.x1 + kClearance,
                            box.y1 + kClearance};
        if (!taken.free(kept)) continue;
        // Stored without its margin: the next label brings its own, and storing `kept` would
        // double the gap.
        taken.add(box);
        chosen = std::pair{box.x0, box.y0};
        break;
      }
    }
    if (!chosen) ++out.omitted;
    // An omitted label still gets an entry, which keeps `at` parallel to `labels`.
    out.at.push_back(chosen);
  }
  return out;
}

}  // namespace rurezor::chart
