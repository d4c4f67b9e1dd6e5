#pragma once
// A target table of an insert: its names (stored unquoted) and its ordered,
// typed columns.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvandb/core/types/sql_type.hpp"

namespace orvandb {

using core::types::SqlType;

struct ColumnDefinition {
  std::string name;
  /// A known type, or the raw type text a catalog reported.
  std::variant<SqlType, std::string> sql_type;
  bool nullable = true;

  /// The raw type text when there is one, else the SQL name of the type.
  [[nodiscard]] std::string type_name() const;
};

class TableDefinition {
 public:
  explicit TableDefinition(std::string table, std::optional<std::string> schema = std::nullopt,
                           std::optional<std::string> database = std::nullopt)
      : table_(std::move(table)), schema_(std::move(schema)), database_(std::move(database)) {}

  /// Appends a column; duplicates are not checked.
  TableDefinition& add_column(std::string_view name, SqlType sql_type, bool nullable);

  /// "t", "s.t", "db.t" (database without schema) or "db.s.t"; each part as
  /// written unless it needs quoting (not a plain identifier, or upper case).
  [[nodiscard]] std::string qualified_name() const;
  [[nodiscard]] std::vector<std::string> column_names() const;

  [[nodiscard]] const std::string& table() const noexcept { return table_; }
  [[nodiscard]] const std::optional<std::string>& schema() const noexcept { return schema_; }
  [[nodiscard]] const std::optional<std::string>& database() const noexcept { return database_; }
  [[nodiscard]] const std::vector<ColumnDefinition>& columns() const noexcept { return columns_; }

 private:
  std::string table_;
  std::vector<ColumnDefinition> columns_;
  std::optional<std::string> schema_;
  std::optional<std::string> database_;
};

}  // namespace orvandb
