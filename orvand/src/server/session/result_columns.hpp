#pragma once
// The columns a statement's result was prepared with, and the check that a
// result has them still. The engine plans a prepared statement anew when a
// table it reads changed since (another session may replace the table
// between a client's Parse and its Execute); the row encoder, made from the
// columns seen at the Parse, must never read a result of other columns.

#include <duckdb.h>

#include <string>
#include <vector>

#include "encode/column_plan.hpp"

namespace orvand::server::session {

/// A result column's name as the engine gives it ("" when out of range).
[[nodiscard]] std::string engine_column_name(duckdb_prepared_statement stmt, idx_t i);

/// Each result column of `stmt`, planned and named as the engine names it.
[[nodiscard]] std::vector<encode::ColumnPlan> prepared_columns(duckdb_prepared_statement stmt);

/// Whether a started result has these columns: the same names, and types the
/// encoder reads alike.
[[nodiscard]] bool same_columns(duckdb_result* result,
                                const std::vector<encode::ColumnPlan>& columns);

/// Whether two plans read a value alike (their names aside).
[[nodiscard]] bool same_reading(const encode::ColumnPlan& a, const encode::ColumnPlan& b) noexcept;

}  // namespace orvand::server::session
