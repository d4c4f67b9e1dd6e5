/*
 * Builds catalog queries and turns their rows into table definitions. The caller runs `sql()`,
 * passes each row to `add` and then calls `finish`, which moves the result out and leaves the
 * query object spent. Both classes read a column's cells through `add_column_at`, so the order of
 * the selected columns in the SQL and the cell offsets there must change together.
 */
#include "engine/table_definition_query.hpp"

#include <fmt/format.h>

#include "orvandb/names.hpp"

namespace rurezor::engine {
namespace {

namespace types = orvandb::core::types;

// Accepts only 2 and 4 byte payloads; a missing, null or differently sized cell gives none, and
// the caller picks the default.
std::optional<std::int64_t> small_integer(const std::optional<types::Cell>& cell) {
  if (!cell || cell->is_null()) return std::nullopt;
  const auto size = cell->payload->size();
  if (size != 4 && size != 2) return std::nullopt;
  return types::read_integer(*cell->payload);
}

// Cells `first` on of a row: the name, the type's name, the nullability,
// the type's oid and modifier.
void add_column_at(orvandb::TableDefinition& definition, const orvandb::Row& row,
                   std::size_t first) {
  // A name that is null or unreadable stays empty, but the column is still added, so the
  // definition keeps one column per row.
  std::string column;
  if (auto cell = row.cell(first); cell && !cell->is_null())
    if (auto text = types::read_text(*cell->payload)) column = *text;
  bool nullable = false;
  if (auto cell = row.cell(first + 2); cell && !cell->is_null() && cell->payload->size() == 1) {
    const auto b = std::to_integer<unsigned char>((*cell->payload)[0]);
    // Takes the flag as a binary 1 or as the text letter t; anything else counts as not nullable.
    nullable = b == 1 || b == 'T' || b == 't';
  }
  // The type is built from the oid and modifier alone; the type name at `first + 1` is selected
  // but not read. A modifier of -1 is the catalog's own mark for "no modifier", hence that
  // default.
  const auto oid = small_integer(row.cell(first + 3)).value_or(0);
  const auto modifier = small_integer(row.cell(first + 4)).value_or(-1);
  definition.add_column(column,
                        orvandb::SqlType::from_oid(static_cast<std::uint32_t>(oid),
                                                   static_cast<std::int32_t>(modifier)),
                        nullable);
}

}  // namespace

orvandb::Result<TableDefinitionQuery> TableDefinitionQuery::of(std::string_view table_reference) {
  using orvandb::names::quote_literal;
  auto name = orvandb::TableName::parse(table_reference);
  if (!name) return std::unexpected(std::move(name).error());
  // The unquoted schema and table names are compared as string literals, while the database is
  // part of an identifier and keeps its quoted form. Without a database the prefix is empty and
  // the catalog names stand unprefixed.
  const std::string schema = name->schema ? name->schema->unquoted : std::string("public");
  const std::string db = name->database ? name->database->quoted + "." : std::string();
  const std::string sep(17, ' ');
  // Positive `attnum` values leave out system columns, and `attisdropped` marks columns that were
  // removed. The final ordering matters because `add` appends columns as the rows arrive.
  std::string sql = fmt::format(
      "SELECT a.attname, t.typname, NOT a.attnotnull as is_nullable, a.atttypid, a.atttypmod\n{0}"
      "FROM {1}pg_catalog.pg_attribute a\n{0}"
      "JOIN {1}pg_catalog.pg_type t ON a.atttypid = t.oid\n{0}"
      "JOIN {1}pg_catalog.pg_class c ON a.attrelid = c.oid\n{0}"
      "JOIN {1}pg_catalog.pg_namespace n ON c.relnamespace = n.oid\n{0}"
      "WHERE n.nspname = {2} AND c.relname = {3}\n{0}  "
      "AND a.attnum > 0 AND NOT a.attisdropped\n{0}"
      "ORDER BY a.attnum",
      sep, db, quote_literal(schema), quote_literal(name->table.unquoted));
  orvandb::TableDefinition definition(
      name->table.unquoted, schema,
      name->database ? std::optional(name->database->unquoted) : std::nullopt);
  return TableDefinitionQuery(std::move(sql), std::move(definition));
}

void TableDefinitionQuery::add(const orvandb::Row& row) {
  ++found_;
  add_column_at(definition_, row, 0);
}

orvandb::Result<orvandb::TableDefinition> TableDefinitionQuery::finish() && {
  // A missing table makes the catalog query return no rows rather than fail, so the row count is
  // what reveals it.
  if (found_ == 0)
    return std::unexpected(orvandb::Error(orvandb::Error::NotFound{
        fmt::format("Table {}.{}", definition_.schema().value_or("public"), definition_.table())}));
  return std::move(definition_);
}

SchemaDefinitionsQuery::SchemaDefinitionsQuery(std::string schema) : schema_(std::move(schema)) {
  using orvandb::names::quote_literal;
  // The literal is made from `schema_`, since the parameter has already been moved from.
  sql_ = fmt::format(
      "SELECT c.relname, a.attname, t.typname, NOT a.attnotnull as is_nullable, a.atttypid, "
      "a.atttypmod FROM pg_catalog.pg_attribute a "
      "JOIN pg_catalog.pg_type t ON a.atttypid = t.oid "
      "JOIN pg_catalog.pg_class c ON a.attrelid = c.oid "
      "JOIN pg_catalog.pg_namespace n ON c.relnamespace = n.oid "
      "WHERE n.nspname = {} AND a.attnum > 0 AND NOT a.attisdropped "
      "ORDER BY c.relname, a.attnum",
      quote_literal(schema_));
}

void SchemaDefinitionsQuery::add(const orvandb::Row& row) {
  auto cell = row.cell(0);
  // A row without a readable table name belongs to no definition and is dropped.
  if (!cell || cell->is_null()) return;
  auto text = types::read_text(*cell->payload);
  if (!text) return;
  std::string table(*text);
  auto it = tables_.find(table);
  // The definition is created at a table's first row and later rows add to it, so rows of
  // different tables may even arrive interleaved.
  if (it == tables_.end())
    it = tables_.emplace(table, orvandb::TableDefinition(table, schema_, std::nullopt)).first;
  add_column_at(it->second, row, 1);
}

}  // namespace rurezor::engine
