// The column names a chart call gives, matched to the columns of the result:
// exactly, else ignoring letter case when that finds one column only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chart/chart_request.hpp"

namespace rurezor::chart {

/// The result's column names, in result order, from its first object row.
[[nodiscard]] std::vector<std::string> result_columns(const std::vector<Json>& rows);

/// `given` as the result spells it; SCHEMA_MISMATCH naming the argument
/// `param` and listing `columns` when no column, or more than one ignoring
/// case, answers to it.
[[nodiscard]] Result<std::string> resolve_column(std::string_view param, std::string_view given,
                                                 const std::vector<std::string>& columns);

/// The request with the columns it draws (`x`, `y`, `series`; a histogram's
/// one column) spelled as the result spells them.
[[nodiscard]] Result<ChartRequest> resolve_chart_columns(const std::vector<Json>& rows,
                                                         ChartRequest request);

}  // namespace rurezor::chart
