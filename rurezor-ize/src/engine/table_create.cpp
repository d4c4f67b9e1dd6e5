// Creating a load's target table and widening it with the new columns of an
// append.
#include <fmt/format.h>

#include "engine/engine.hpp"
#include "sql/sql_util.hpp"
#include "sql/type_names.hpp"

namespace rurezor::engine {
namespace {

using errors::ErrorCode;

// Reports the first column whose type name is unknown. Both callers run it before sending any SQL,
// so a bad type changes nothing in the database.
Expected<void> check_types(std::span<const InferredColumn> columns) {
  for (const auto& c : columns) {
    if (!is_known_type_name(c.type_name))
      return std::unexpected(
          McpError::make(ErrorCode::SchemaMismatch,
                         fmt::format("Unknown type '{}' for column '{}'", c.type_name, c.name)));
  }
  return {};
}

}  // namespace

Expected<void> Engine::create_table(std::string_view table, std::span<const InferredColumn> columns,
                                    ExistingTable existing, const std::optional<std::string>& db) {
  if (columns.empty())
    return std::unexpected(McpError{ErrorCode::EmptyData, "No columns to create table from", {}});
  // This must stay ahead of the drop below: with `Replace`, an unknown type found later would
  // already have cost the old table.
  if (auto ok = check_types(columns); !ok) return ok;
  const std::string target = sql_util::target_table_name(db, table);
  if (existing == ExistingTable::Replace) {
    if (auto r = connection().execute_command(fmt::format("DROP TABLE IF EXISTS {}", target)); !r)
      return std::unexpected(to_mcp_error(std::move(r).error()));
  }
  std::vector<std::string> definitions;
  definitions.reserve(columns.size());
  for (const auto& c : columns) definitions.push_back(sql_util::column_ddl(c));
  // Unless the table was dropped above, one that already exists keeps its own columns and rows,
  // and the call still succeeds. Success therefore does not prove that the table has the columns
  // passed in.
  if (auto r = connection().execute_command(
          fmt::format("CREATE TABLE IF NOT EXISTS {} ({})", target, sql_util::join(definitions)));
      !r)
    return std::unexpected(to_mcp_error(std::move(r).error()));
  return {};
}

Expected<void> Engine::add_columns(const std::optional<std::string>& db, std::string_view table,
                                   std::span<const InferredColumn> columns) {
  // Nothing to add is a success here, unlike in `create_table`, where an empty list is an
  // `EmptyData` error.
  if (columns.empty()) return {};
  if (auto ok = check_types(columns); !ok) return ok;
  if (auto r = connection().execute_command(
          sql_util::add_columns_statement(sql_util::target_table_name(db, table), columns));
      !r)
    return std::unexpected(to_mcp_error(std::move(r).error()));
  return {};
}

}  // namespace rurezor::engine
