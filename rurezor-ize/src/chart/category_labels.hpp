// How the category labels of a bar chart stand under their bars: level
// (on one line or wrapped onto two), turned a quarter when they are too
// wide for their slot, shortened with an ellipsis when even turned they are
// longer than the room below the plot; or too many to label at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace rurezor::chart {

struct CategoryLabels {
  enum class Mode : std::uint8_t { Level, Turned, TooMany };
  Mode mode = Mode::Level;
  /// Per label: its lines (Level: one or two; Turned: one).
  std::vector<std::vector<std::string>> lines;
  /// Below the axis: what the labels take, their gap to the axis included.
  double depth = 0;
  /// Labels cut short with an ellipsis.
  std::size_t shortened = 0;
  /// How many categories the axis could label turned.
  std::size_t capacity = 0;
  /// TooMany: how many pixels the axis lacks to label every category.
  double short_by = 0;
};

struct CategoryLabelRoom {
  double slot = 0;        // pixels between neighbouring categories
  double max_length = 0;  // the longest a turned label may be
  double line_height = 0;
  double gap = 0;  // between the axis and the labels
};

/// Lays out `labels` in `room`; `width` measures a text in the label font.
[[nodiscard]] CategoryLabels lay_out_category_labels(
    const std::vector<std::string>& labels, const CategoryLabelRoom& room,
    const std::function<double(std::string_view)>& width);

/// `text` with characters in its middle replaced by "…" so that it
/// measures at most `max_width`; `text` itself when it fits.
[[nodiscard]] std::string shorten_to(const std::string& text, double max_width,
                                     const std::function<double(std::string_view)>& width);

}  // namespace rurezor::chart
