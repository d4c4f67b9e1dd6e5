/*
 * Turns a prepared statement's result columns into encoder plans, and compares a started result
 * with such plans by count, name and type. Both sides go through plan_column, so types are
 * compared by how the encoder reads them.
 */
#include "server/session/result_columns.hpp"

#include <string>

#include "engine/handles.hpp"

namespace orvand::server::session {

std::string engine_column_name(duckdb_prepared_statement stmt, idx_t i) {
  // A copy of its own, which the engine leaves to the caller to free.
  const char* n = duckdb_prepared_statement_column_name(stmt, i);
  if (n == nullptr) return {};
  std::string name(n);
  duckdb_free(const_cast<char*>(n));
  return name;
}

std::vector<encode::ColumnPlan> prepared_columns(duckdb_prepared_statement stmt) {
  std::vector<encode::ColumnPlan> columns;
  const idx_t n = duckdb_prepared_statement_column_count(stmt);
  columns.reserve(n);
  for (idx_t i = 0; i < n; ++i) {
    const engine::LogicalTypeOwner t(duckdb_prepared_statement_column_logical_type(stmt, i));
    columns.push_back(encode::plan_column(t.get(), engine_column_name(stmt, i)));
  }
  return columns;
}

bool same_reading(const encode::ColumnPlan& a, const encode::ColumnPlan& b) noexcept {
  return a.oid == b.oid && a.size == b.size && a.typmod == b.typmod && a.kind == b.kind &&
         a.width == b.width && a.scale == b.scale && a.cast_to_text == b.cast_to_text;
}

bool same_columns(duckdb_result* result, const std::vector<encode::ColumnPlan>& columns) {
  const idx_t n = duckdb_column_count(result);
  // Checked first, so that columns[i] stays in range below.
  if (n != columns.size()) return false;
  for (idx_t i = 0; i < n; ++i) {
    const char* name = duckdb_column_name(result, i);
    if (name == nullptr || columns[i].name != name) return false;
    // The name is left empty because same_reading ignores it and names were compared above. The
    // temporary owner lives to the end of the full expression, so the type handle is still held
    // while plan_column reads it.
    const encode::ColumnPlan now = encode::plan_column(
        engine::LogicalTypeOwner(duckdb_column_logical_type(result, i)).get(), {});
    if (!same_reading(now, columns[i])) return false;
  }
  return true;
}

}  // namespace orvand::server::session
