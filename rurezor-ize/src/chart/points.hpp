// The rows of a chart query read into points, and the category and bound
// helpers that the renderers share.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chart/chart_request.hpp"
#include "chart/datetime.hpp"

namespace rurezor::chart {

/// How a NULL x reads on a categorical axis.
inline constexpr std::string_view kNullLabel = "NULL";

/// How x values are read.
struct XAxisKind {
  enum class Tag : std::uint8_t { Date, Timestamp, TimestampTz, Numeric, Categorical };
  Tag tag = Tag::Categorical;
  std::int32_t offset_seconds = 0;  // TimestampTz only

  [[nodiscard]] bool is_time() const noexcept {
    return tag == Tag::Date || tag == Tag::Timestamp || tag == Tag::TimestampTz;
  }
  [[nodiscard]] TimeKind time_kind() const noexcept;
};

struct ChartPoint {
  double x = 0;
  double y = 0;
  std::string label;
};

/// Series key → its points in row order; keys in byte order.
using SeriesPoints = std::map<std::string, std::vector<ChartPoint>>;

[[nodiscard]] Result<SeriesPoints> extract_points(const std::vector<Json>& rows, std::string_view x,
                                                  std::string_view y,
                                                  const std::optional<std::string>& series,
                                                  XAxisKind kind);

/// One (x, label) per distinct x value (by bit pattern), ascending by x.
[[nodiscard]] std::vector<std::pair<double, std::string>> group_categories(
    const SeriesPoints& points);

/// Every label without a six-byte UTC offset that all of them share.
[[nodiscard]] std::vector<std::string> strip_common_offset_suffix(
    const std::vector<std::string>& labels);

/// The label nearest to axis value `v` (halves away from zero); empty outside.
[[nodiscard]] std::string category_axis_label(const std::vector<std::string>& labels, double v);

/// The numbers and booleans of `column`, in row order.
[[nodiscard]] std::vector<double> collect_histogram_values(const std::vector<Json>& rows,
                                                           std::string_view column);

struct Bounds {
  double x_min, x_max, y_min, y_max;
};
[[nodiscard]] Bounds point_bounds(const SeriesPoints& points);

/// Characters (Unicode scalar values) of a UTF-8 text.
[[nodiscard]] std::size_t char_count(std::string_view text) noexcept;

/// How many category labels to show: all of fewer than two; else at most
/// `width` ÷ (longest × 7 + 10), never below two.
[[nodiscard]] std::size_t category_label_count(const std::vector<std::string>& labels,
                                               std::uint32_t width);

/// Saturating round-half-away-from-zero to a signed 64-bit integer; NaN gives 0.
[[nodiscard]] std::int64_t round_to_i64(double v) noexcept;

}  // namespace rurezor::chart
