/*
 * Builds the SQL text and makes the checks that surround a load: the table's statements, the
 * refusal of a column list that cannot make a table, the columns an append has to add and the
 * count read afterwards. Nothing here sends anything; the functions return text or values for a
 * caller to act on. `finish_plan` belongs at the end, once the row count is known, and uses up the
 * plan.
 */
#include "ingest/load_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "platform/text/ascii.hpp"
#include "sql/sql_util.hpp"
#include "sql/type_names.hpp"

namespace rurezor::ingest {

using errors::ErrorCode;

std::vector<std::string> create_table_statements(std::string_view target, const Columns& columns,
                                                 bool replace) {
  std::vector<std::string> out;
  if (replace) out.push_back(fmt::format("DROP TABLE IF EXISTS {}", target));
  std::vector<std::string> definitions;
  definitions.reserve(columns.size());
  for (const auto& c : columns) definitions.push_back(sql_util::column_ddl(c));
  // The CREATE must follow the DROP. Without `replace`, IF NOT EXISTS leaves a table that is
  // already there with its own columns.
  out.push_back(
      fmt::format("CREATE TABLE IF NOT EXISTS {} ({})", target, sql_util::join(definitions)));
  return out;
}

Expected<void> check_table_columns(std::span<const InferredColumn> columns) {
  if (columns.empty())
    return std::unexpected(McpError{ErrorCode::EmptyData, "No columns to create table from", {}});
  for (const auto& c : columns) {
    if (!engine::is_known_type_name(c.type_name))
      return std::unexpected(
          McpError::make(ErrorCode::SchemaMismatch,
                         fmt::format("Unknown type '{}' for column '{}'", c.type_name, c.name)));
  }
  return {};
}

Columns missing_columns(const orvandb::TableDefinition& table, const Columns& wanted) {
  // Both sides are lowered before they meet, so a wanted `ID` is found when the table has `id`;
  // the columns returned keep their own spelling.
  const auto lower = [](std::string_view text) { return platform::ascii_lower(text); };
  // A set, not a list: both sides may have tens of thousands of columns.
  std::unordered_set<std::string> present;
  present.reserve(table.columns().size());
  for (const auto& c : table.columns()) present.insert(lower(c.name));
  Columns out;
  for (const auto& c : wanted) {
    if (!present.contains(lower(c.name))) out.push_back(c);
  }
  return out;
}

Recount Recount::of(std::string_view target, std::string_view source) {
  return Recount{fmt::format("SELECT COUNT(*) FROM {}", target), std::string(source)};
}

McpError Recount::unread() const {
  return McpError::make(ErrorCode::InternalError,
                        fmt::format("Could not read row count after {} ingest", source));
}

IngestResult finish_plan(LoadPlan&& plan, std::uint64_t rows) {
  IngestResult result = std::move(plan.result);
  result.rows = rows;
  result.stats.rows = rows;
  // Only `result` was moved out of the plan, so `started` can still be read here.
  result.stats.elapsed_ms = whole_ms_since(plan.started);
  return result;
}

}  // namespace rurezor::ingest
