// Rendering one chart image from a query's rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "chart/canvas.hpp"
#include "chart/chart_request.hpp"
#include "chart/plot.hpp"
#include "chart/points.hpp"
#include "chart/refusals.hpp"

namespace rurezor::chart {

inline constexpr std::uint64_t kChartRowLimit = 50'000;

/// What a drawing path reports.
struct Plotted {
  std::uint64_t points = 0;
  /// With point labels: how many found no place clear of the others.
  std::optional<std::uint64_t> labels_omitted;
};

struct RenderedChart {
  std::vector<std::uint8_t> bytes;
  std::string_view mime_type;
  std::uint64_t rows_plotted = 0;
  std::optional<std::uint64_t> labels_omitted;
};

/// `rows` are the rows held; `row_count` how many the query returned (more
/// than the limit are counted, not held).
[[nodiscard]] Result<RenderedChart> render_chart(const std::vector<Json>& rows,
                                                 std::uint64_t row_count,
                                                 const ChartRequest& request);

/// Line and scatter charts on a canvas that render_chart has prepared; the points plotted.
[[nodiscard]] Result<Plotted> render_line_or_scatter(Canvas& canvas, const std::vector<Json>& rows,
                                                     const ChartRequest& request, bool is_line);

/// One entry per series in key order: its label (the key, or the y column's
/// name for the one series of a chart without a series column) and colour.
/// Refused when a series would take a palette colour that another already
/// has, unless point labels name the series.
[[nodiscard]] Result<std::vector<LegendEntry>> series_legend(const SeriesPoints& points,
                                                             const ChartRequest& request,
                                                             LegendEntry::Glyph glyph);

/// INTERNAL_ERROR "Chart rendering error: {}", without a suggestion.
[[nodiscard]] errors::McpError rendering_error(std::string_view description);

}  // namespace rurezor::chart
