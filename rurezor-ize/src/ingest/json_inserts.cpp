/*
 * Writes JSON rows as multi-row INSERT statements. The constructor builds the shared head once,
 * and `next` adds one group of values per row until a limit, the end or a fault stops it. The head
 * and `lookup_` take the column names in the same order, which keeps each value under its column.
 */
#include "ingest/json_inserts.hpp"

#include "sql/sql_util.hpp"

namespace rurezor::engine {
namespace {

std::vector<std::string> names_of(std::span<const InferredColumn> columns) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const auto& c : columns) out.push_back(c.name);
  return out;
}

}  // namespace

JsonInserts::JsonInserts(std::string_view table, std::span<const InferredColumn> columns,
                         std::span<const nlohmann::ordered_json> rows)
    : JsonInserts(table, columns, records_of(rows)) {}

JsonInserts::JsonInserts(std::string_view table, std::span<const InferredColumn> columns,
                         NextRecord rows)
    : rows_(std::move(rows)), lookup_(names_of(columns)) {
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
  // Reset before the `ended_` test, so that `last_rows` gives 0 once the rows are used up.
  last_rows_ = 0;
  if (ended_) return std::nullopt;
  std::string sql = head_;
  while (last_rows_ < kMaxRows && (last_rows_ == 0 || sql.size() < kMaxBytes)) {
    auto row = rows_();
    if (!row) {
      fault_ = std::move(row).error();
      ended_ = true;
      return std::nullopt;
    }
    if (*row == nullptr) {
      // The rows already in the statement still go out; the following call gives none.
      ended_ = true;
      break;
    }
    if (last_rows_ > 0) sql += ", ";
    sql += '(';
    lookup_.values(**row, values_);
    for (std::size_t i = 0; i < values_.size(); ++i) {
      if (i) sql += ", ";
      sql_util::append_sql_literal(sql, values_[i]);
    }
    sql += ')';
    ++last_rows_;
  }
  if (last_rows_ == 0) return std::nullopt;
  return sql;
}

}  // namespace rurezor::engine
