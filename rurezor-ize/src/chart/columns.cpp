/*
 * Rewrites the column names of a chart request into the spelling the query result uses, so that
 * later lookups by exact key find them. The names come from the first object row; each requested
 * name is then tried exactly and, failing that, without regard to letter case. The request is
 * passed by value, changed in place and handed back, and the first name that cannot be settled
 * ends the work with a schema mismatch error that lists the candidates.
 */
#include "chart/columns.hpp"

namespace rurezor::chart {

namespace {

using errors::ErrorCode;
using errors::McpError;

// A wide result is listed in part: the first names and how many there are.
std::string listed(const std::vector<std::string>& names) {
  // Keeps an error message readable: 41 names give the first 40 followed by ", … (41 columns in
  // all)", while exactly 40 are listed without the suffix.
  constexpr std::size_t kShown = 40;
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kShown; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > kShown) out += fmt::format(", … ({} columns in all)", names.size());
  return out;
}

}  // namespace

std::vector<std::string> result_columns(const std::vector<Json>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    out.reserve(row.size());
    for (const auto& [name, value] : row.items()) out.push_back(name);
    // Stops at the first object even when it has no keys, so an empty first object yields an empty
    // list.
    break;
  }
  return out;
}

Result<std::string> resolve_column(std::string_view param, std::string_view given,
                                   const std::vector<std::string>& columns) {
  // The exact pass must come first: with columns "ID" and "id", the name "id" is settled here,
  // whereas "Id" falls through and is ambiguous.
  for (const auto& c : columns)
    if (c == given) return c;
  const std::string folded = lower_text(given);
  std::vector<std::string> near;
  for (const auto& c : columns)
    if (lower_text(c) == folded) near.push_back(c);
  if (near.size() == 1) return near.front();
  if (near.empty())
    return std::unexpected(
        McpError::make(ErrorCode::SchemaMismatch,
                       fmt::format("Column '{}' named by `{}` is not in the query's result; its "
                                   "columns are: {}",
                                   given, param, listed(columns)))
            .with_suggestion(fmt::format(
                "Set `{}` to one of the result's columns, or return a column of that name "
                "from the query.",
                param)));
  return std::unexpected(
      McpError::make(
          ErrorCode::SchemaMismatch,
          fmt::format("Column '{}' named by `{}` matches {} columns of the result when letter "
                      "case is ignored: {}",
                      given, param, near.size(), listed(near)))
          .with_suggestion(fmt::format(
              "Set `{}` to the column's name exactly as the result spells it (one of: {}).", param,
              listed(near))));
}

Result<ChartRequest> resolve_chart_columns(const std::vector<Json>& rows, ChartRequest request) {
  const auto columns = result_columns(rows);
  // Rows that are not objects hold no columns; the renderers report them.
  if (columns.empty()) return request;
  auto resolve = [&](std::string_view param, std::optional<std::string>& name) -> Result<void> {
    // An unset name is no error here; a renderer that needs the column checks for it itself.
    if (!name) return {};
    auto found = resolve_column(param, *name, columns);
    if (!found) return std::unexpected(std::move(found).error());
    name = std::move(*found);
    return {};
  };
  if (request.chart_type == ChartType::Histogram) {
    // Only the column counted is read: `x` when given, else `y`.
    auto r = request.x ? resolve("x", request.x) : resolve("y", request.y);
    if (!r) return std::unexpected(std::move(r).error());
    return request;
  }
  // The pairs hold pointers, so the loop writes into `request` itself; their order decides which
  // bad name is reported first.
  for (auto [param, name] :
       {std::pair<std::string_view, std::optional<std::string>*>{"x", &request.x},
        {"y", &request.y},
        {"series", &request.series}}) {
    auto r = resolve(param, *name);
    if (!r) return std::unexpected(std::move(r).error());
  }
  return request;
}

}  // namespace rurezor::chart
