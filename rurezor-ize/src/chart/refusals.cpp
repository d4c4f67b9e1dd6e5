#include "chart/refusals.hpp"

#include "orvandb/names.hpp"

namespace rurezor::chart {

namespace {

using errors::ErrorCode;
using errors::McpError;

std::string cast_hint(std::string_view column) {
  const std::string q = sql_name(column);
  return fmt::format("cast the column to a number in the query: `CAST({0} AS DOUBLE) AS {0}`", q);
}

// The result's column names, for a suggestion; a wide result is cut short.
std::string column_list(const Json& row) {
  constexpr std::size_t kShown = 20;
  std::string out;
  std::size_t n = 0;
  for (const auto& [name, value] : row.items()) {
    if (n == kShown) {
      out += ", …";
      break;
    }
    if (n++ > 0) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

std::string sql_name(std::string_view column) {
  const bool plain =
      !column.empty() && !(column.front() >= '0' && column.front() <= '9') &&
      column.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string_view::npos;
  return plain ? std::string(column) : orvandb::names::quote_identifier(column);
}

McpError column_required(std::string_view which) {
  const std::string_view what = which == "y" ? "the numeric column to plot" : "the column to plot";
  return McpError::make(ErrorCode::SchemaMismatch,
                        fmt::format("The '{}' column name is required for this chart type", which))
      .with_suggestion(
          fmt::format("Name {} in `{}` (a column of the query's result).", what, which));
}

McpError not_numeric(std::string_view param, std::string_view column, const Json& row) {
  std::string suggestion;
  const auto it = row.is_object() ? row.find(std::string(column)) : row.end();
  if (!row.is_object() || it == row.end())
    suggestion = fmt::format("Name a column of the query's result in `{}`; its columns are: {}.",
                             param, column_list(row));
  else if (it->is_null())
    suggestion =
        fmt::format("Leave the NULLs out in the query: `WHERE {} IS NOT NULL`.", sql_name(column));
  else
    suggestion = "Use a numeric column, or " + cast_hint(column) + ".";
  return McpError::make(
             ErrorCode::SchemaMismatch,
             fmt::format("Column '{}' is missing or not numeric in at least one row", column))
      .with_suggestion(std::move(suggestion));
}

McpError not_a_time(std::string_view column, std::string_view label, const Json& cell) {
  const std::string suggestion =
      cell.is_null()
          ? fmt::format(
                "Leave the NULLs out in the query: `WHERE {} IS NOT NULL`, or set "
                "`x_as_category: true` to plot the values as categories.",
                sql_name(column))
          : fmt::format(
                "Cast the column to DATE or TIMESTAMP in the query (`CAST({0} AS "
                "TIMESTAMP) AS {0}`), or set `x_as_category: true` to plot the values as "
                "categories.",
                sql_name(column));
  return McpError::make(
             ErrorCode::SchemaMismatch,
             fmt::format(
                 "Column '{}' value '{}' is not a recognized DATE / TIMESTAMP / TIMESTAMPTZ form",
                 column, label))
      .with_suggestion(suggestion);
}

McpError no_histogram_values(std::string_view param, std::string_view column) {
  return McpError::make(ErrorCode::SchemaMismatch,
                        fmt::format("Column '{}' has no numeric values to histogram", column))
      .with_suggestion(fmt::format("Name a numeric column of the query's result in `{}`, or {}.",
                                   param, cast_hint(column)));
}

McpError too_many_rows(std::uint64_t rows, std::uint64_t limit, ChartType type) {
  const bool sample = type == ChartType::Histogram || type == ChartType::Scatter;
  return McpError::make(ErrorCode::InvalidArgument,
                        fmt::format("Chart data has {} rows, exceeding the {}-row limit. Add a "
                                    "LIMIT clause or aggregate your data to reduce row count.",
                                    rows, limit))
      .with_suggestion(
          sample
              ? fmt::format("Add `USING SAMPLE {0} ROWS` to your query for an even random "
                            "sample (`LIMIT {0}` keeps only the first rows), or use GROUP BY "
                            "to aggregate.",
                            limit)
              : fmt::format("Add `LIMIT {}` to your query, or use GROUP BY to aggregate.", limit));
}

}  // namespace rurezor::chart
