/*
 * Builds the errors returned when a chart cannot be drawn from the given rows or arguments. The
 * message states the problem with its names or numbers, and the suggestion, picked from the
 * failing cell, row or limit, offers SQL or an argument change to try. Messages show column names
 * as given, while suggested SQL takes them through sql_name so that it can be pasted. The
 * functions keep no state and only format text; the decision to refuse lies with the caller.
 */
#include "chart/refusals.hpp"

#include "orvandb/names.hpp"

namespace rurezor::chart {

namespace {

using errors::ErrorCode;
using errors::McpError;

// The alias repeats the column's own name, so the chart argument that names the column still
// matches after the cast.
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
    // Tested before the name is added: a result of exactly 20 columns is listed whole, and the
    // 21st is replaced by the ellipsis.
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
  // An empty name, a leading digit or a character outside the list forces quotes: `total_2` stays
  // bare, while `2024`, `Total` and `unit price` are quoted.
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
  // A row that is not an object is never searched, and the absent case is handled first below, so
  // `it` is dereferenced only when it points at a cell.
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
  // NULL gets its own advice because a cast would leave it NULL; the query has to drop those rows,
  // or the axis has to become categorical.
  if (cell.is_null())
    return McpError::make(ErrorCode::SchemaMismatch,
                          fmt::format("Column '{}' holds NULL in at least one row, and a time "
                                      "axis needs a date or time in every row",
                                      column))
        .with_suggestion(fmt::format(
            "Leave the NULLs out in the query: `WHERE {0} IS NOT NULL`, or set "
            "`x_as_category: true` to plot the values as categories (NULL then reads NULL).",
            sql_name(column)));
  return McpError::make(
             ErrorCode::SchemaMismatch,
             fmt::format(
                 "Column '{}' value '{}' is not a recognized DATE / TIMESTAMP / TIMESTAMPTZ form",
                 column, label))
      .with_suggestion(
          fmt::format("Cast the column to DATE or TIMESTAMP in the query (`CAST({0} AS "
                      "TIMESTAMP) AS {0}`), or set `x_as_category: true` to plot the values as "
                      "categories.",
                      sql_name(column)));
}

McpError no_histogram_values(std::string_view param, std::string_view column) {
  return McpError::make(ErrorCode::SchemaMismatch,
                        fmt::format("Column '{}' has no numeric values to histogram", column))
      .with_suggestion(fmt::format("Name a numeric column of the query's result in `{}`, or {}.",
                                   param, cast_hint(column)));
}

McpError too_many_categories(std::size_t categories, std::size_t capacity,
                             const ChartRequest& request, std::uint32_t wide_enough) {
  const std::string y = sql_name(request.y.value_or("y"));
  std::string suggestion = fmt::format(
      "Keep the {0} largest categories in the query (`ORDER BY {1} DESC LIMIT {0}`) or group "
      "the rest as 'other'",
      capacity, y);
  // Widening is suggested only if the needed width is one a chart may have; otherwise the advice
  // goes straight from grouping to the line chart.
  if (wide_enough <= kMaxChartWidth)
    suggestion += fmt::format(", set `width` to {} or more", wide_enough);
  suggestion += ", or draw a line chart, whose axis names some of the categories.";
  return McpError::make(ErrorCode::InvalidArgument,
                        fmt::format("The bar chart has {} categories, and its x axis can label at "
                                    "most {} of them at a width of {} pixels",
                                    categories, capacity, request.width))
      .with_suggestion(std::move(suggestion));
}

McpError too_many_series(std::size_t series, std::size_t colours,
                         const std::optional<std::string>& column) {
  // Without a series column the example SQL still needs an identifier, so the word `series` stands
  // in for it.
  const std::string name = column ? sql_name(*column) : std::string("series");
  return McpError::make(ErrorCode::InvalidArgument,
                        fmt::format("The chart has {} series, and at most {} can be told apart "
                                    "by their colours",
                                    series, colours))
      .with_suggestion(fmt::format(
          "Keep the {0} largest series in the query and group the rest, e.g. `CASE WHEN {1} IN "
          "(…) THEN {1} ELSE 'other' END AS {1}`; give the series past the first {0} their own "
          "colours in `color_map`; or draw the series in several charts.",
          colours, name));
}

McpError too_many_rows(std::uint64_t rows, std::uint64_t limit, ChartType type) {
  // For these two types the suggestion puts a random sample first, since the first rows of an
  // ordered result would distort a distribution; bars and lines get a plain LIMIT.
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
