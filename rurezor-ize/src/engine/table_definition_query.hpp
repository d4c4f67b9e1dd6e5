// The catalog question that describes one table's columns, asked the same
// way on the workspace's blocking connection and on a pooled one: the SQL,
// then one row of the answer at a time.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "orvandb/error.hpp"
#include "orvandb/result_set.hpp"
#include "orvandb/table_definition.hpp"

namespace rurezor::engine {

class TableDefinitionQuery {
 public:
  /// Refuses a reference that is not a table name ("t", "s.t", "db.s.t",
  /// parts quoted or bare).
  [[nodiscard]] static orvandb::Result<TableDefinitionQuery> of(std::string_view table_reference);

  /// The catalog query whose rows `add` reads.
  [[nodiscard]] const std::string& sql() const noexcept { return sql_; }
  /// One row of the answer: a column of the table.
  void add(const orvandb::Row& row);
  /// The definition of the rows added; NotFound when there were none.
  [[nodiscard]] orvandb::Result<orvandb::TableDefinition> finish() &&;

 private:
  TableDefinitionQuery(std::string sql, orvandb::TableDefinition definition)
      : sql_(std::move(sql)), definition_(std::move(definition)) {}

  std::string sql_;
  orvandb::TableDefinition definition_;
  std::size_t found_ = 0;
};

/// The same question for every table of one schema of the current database
/// at once: one statement however many tables it holds.
class SchemaDefinitionsQuery {
 public:
  explicit SchemaDefinitionsQuery(std::string schema);

  [[nodiscard]] const std::string& sql() const noexcept { return sql_; }
  /// One row of the answer: a column of one of the tables.
  void add(const orvandb::Row& row);
  /// The definitions by table name; a table without a row is absent.
  [[nodiscard]] std::map<std::string, orvandb::TableDefinition> finish() && {
    return std::move(tables_);
  }

 private:
  std::string schema_;
  std::string sql_;
  std::map<std::string, orvandb::TableDefinition> tables_;
};

}  // namespace rurezor::engine
