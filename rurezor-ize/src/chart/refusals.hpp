// The chart refusals that name their fix: each carries a suggestion written
// for the case at hand instead of its code's generic one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chart/chart_request.hpp"

namespace rurezor::chart {

/// A column name as it can be pasted into the query: bare when it is a plain
/// lower-case identifier, double-quoted otherwise.
[[nodiscard]] std::string sql_name(std::string_view column);

/// SCHEMA_MISMATCH "The '{}' column name is required for this chart type",
/// suggesting which argument to pass.
[[nodiscard]] errors::McpError column_required(std::string_view which);

/// SCHEMA_MISMATCH "Column '{}' is missing or not numeric in at least one
/// row" for the argument `param` naming `column`; the suggestion follows the
/// offending row: name a column of the result, leave the NULLs out, or cast.
[[nodiscard]] errors::McpError not_numeric(std::string_view param, std::string_view column,
                                           const Json& row);

/// SCHEMA_MISMATCH for a time axis value that is not a date or time; `cell`
/// is the offending value.
[[nodiscard]] errors::McpError not_a_time(std::string_view column, std::string_view label,
                                          const Json& cell);

/// SCHEMA_MISMATCH "Column '{}' has no numeric values to histogram".
[[nodiscard]] errors::McpError no_histogram_values(std::string_view param, std::string_view column);

/// INVALID_ARGUMENT for more rows than a chart takes. Histograms and scatter
/// plots read as well from an even sample, which a LIMIT is not.
[[nodiscard]] errors::McpError too_many_rows(std::uint64_t rows, std::uint64_t limit,
                                             ChartType type);

/// INVALID_ARGUMENT for a bar chart of more categories than its axis can
/// label; `capacity` is how many it can at this width, `wide_enough` the
/// width that would label them all.
[[nodiscard]] errors::McpError too_many_categories(std::size_t categories, std::size_t capacity,
                                                   const ChartRequest& request,
                                                   std::uint32_t wide_enough);

/// INVALID_ARGUMENT for more series than the palette has distinct colours.
[[nodiscard]] errors::McpError too_many_series(std::size_t series, std::size_t colours,
                                               const std::optional<std::string>& column);

}  // namespace rurezor::chart
