/*
 * Turns a span of JSON rows into successive multi-row INSERT statements. The constructor builds
 * the shared head once, and each next() call continues at the row where the last one stopped.
 */
#include "engine/json_inserts.hpp"

#include "engine/sql_util.hpp"

namespace rurezor::engine {

JsonInserts::JsonInserts(std::string_view table, std::span<const InferredColumn> columns,
                         std::span<const nlohmann::ordered_json> rows)
    : columns_(columns), rows_(rows) {
  head_ = "INSERT INTO ";
  head_ += table;
  head_ += " (";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) head_ += ", ";
    head_ += sql_util::quote_ident(columns[i].name);
  }
  head_ += ") VALUES ";
}

std::optional<std::string> JsonInserts::next() {
  last_rows_ = 0;
  if (at_ >= rows_.size()) return std::nullopt;
  std::string sql = head_;
  // Size is checked before a row is added, so a statement may pass kMaxBytes by one row. The first
  // row skips the check, so an oversized row still moves at_ forward.
  while (at_ < rows_.size() && last_rows_ < kMaxRows &&
         (last_rows_ == 0 || sql.size() < kMaxBytes)) {
    if (last_rows_ > 0) sql += ", ";
    sql += '(';
    sql_util::append_sql_literals(sql, rows_[at_], columns_);
    sql += ')';
    ++at_;
    ++last_rows_;
  }
  return sql;
}

}  // namespace rurezor::engine
