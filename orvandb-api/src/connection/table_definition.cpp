/*
 * Collects a table's columns in the order they are added and renders its name and column types as
 * SQL text.
 */
#include "orvandb/table_definition.hpp"

#include "orvandb/names.hpp"

namespace orvandb {

std::string ColumnDefinition::type_name() const {
  // A type held as a string is returned word for word; otherwise the SqlType spells itself.
  if (const auto* raw = std::get_if<std::string>(&sql_type)) return *raw;
  return std::get<SqlType>(sql_type).to_string();
}

TableDefinition& TableDefinition::add_column(std::string_view name, SqlType sql_type,
                                             bool nullable) {
  columns_.push_back(ColumnDefinition{std::string(name), sql_type, nullable});
  return *this;
}

// Quotes each part only where needed: schema Sales with table orders gives "Sales".orders.
std::string TableDefinition::qualified_name() const {
  std::string out;
  if (database_) out += identifier::format(*database_) + ".";
  if (schema_) out += identifier::format(*schema_) + ".";
  out += identifier::format(table_);
  return out;
}

std::vector<std::string> TableDefinition::column_names() const {
  std::vector<std::string> out;
  out.reserve(columns_.size());
  for (const auto& c : columns_) out.push_back(c.name);
  return out;
}

}  // namespace orvandb
