// The engine's read-only questions about tables: existence, columns, row
// counts, descriptions, listings and samples. Tables of the primary are read
// through the client library's catalog queries; tables of a named database by
// SQL that names the database explicitly.
#include <algorithm>

#include <fmt/format.h>

#include "engine/engine.hpp"
#include "engine/table_definition_query.hpp"
#include "errors/engine_error_classifier.hpp"
#include "orvandb/names.hpp"
#include "sql/sql_util.hpp"

namespace rurezor::engine {
namespace {

using errors::ErrorCode;
using orvandb::names::quote_identifier;
using orvandb::names::quote_literal;
namespace types = orvandb::core::types;

// A prefix test on the bare name as given. The describe calls answer a match exactly like an
// absent table, and the listing of a named database leaves it out, so callers of those cannot tell
// that such a table is there.
bool is_internal(std::string_view table) {
  return table.starts_with(kInternalTablePrefix);
}

McpError table_missing(std::string_view table) {
  return McpError::make(ErrorCode::TableNotFound, fmt::format("Table '{}' does not exist", table));
}

McpError table_missing_in(std::string_view table, std::string_view db) {
  return McpError::make(ErrorCode::TableNotFound,
                        fmt::format("Table '{}' does not exist in database '{}'", table, db));
}

// "cnt" of the first row as a signed integer; 0 on any failure.
std::int64_t count_of(Engine& engine, const std::string& sql) {
  // The statement must alias its count as `cnt`, since the value is looked up by that name and not
  // by position. As 0 also stands for a failed query, use this only where a count is extra
  // information and never to decide whether a table exists or is empty.
  auto rows = engine.query_json(sql);
  if (!rows || rows->empty()) return 0;
  const Json& first = rows->front();
  if (!first.is_object()) return 0;
  const auto it = first.find("cnt");
  if (it == first.end() || !it->is_number_integer()) return 0;
  return it->get<std::int64_t>();
}

}  // namespace

// Client library errors are turned into `McpError` here, so callers of this method see one error
// type. The helpers below that return `orvandb::Result` leave that conversion to whoever calls
// them.
Expected<std::uint64_t> Engine::execute(std::string_view sql) {
  auto r = connection().execute_command(sql);
  if (!r) return std::unexpected(to_mcp_error(std::move(r).error()));
  return *r;
}

// The reference is parsed first and the statement is built from the parsed name, so text that does
// not parse as a table name ends as an error before any SQL is sent. The failure is returned
// rather than counted as 0; each caller here chooses 0 for itself.
orvandb::Result<std::int64_t> Engine::count_rows_of(std::string_view table_reference) {
  auto name = orvandb::TableName::parse(table_reference);
  if (!name) return std::unexpected(std::move(name).error());
  auto count = connection().fetch_scalar(fmt::format("SELECT COUNT(*) FROM {}", name->to_string()));
  if (!count) return std::unexpected(std::move(count).error());
  return count->value_or(0);
}

// The answer has one entry per table at the same index as in `tables`, and callers pair the two by
// position. Every entry starts at 0 and keeps that when its table cannot be counted. Tables are
// taken in batches: were `kCountsPerStatement` 2, five tables would go as [0, 2), [2, 4) and [4,
// 5), three statements in all.
std::vector<std::int64_t> Engine::count_rows_of_tables(const std::vector<std::string>& tables,
                                                       const std::optional<std::string>& db) {
  std::vector<std::int64_t> counts(tables.size(), 0);
  for (std::size_t from = 0; from < tables.size(); from += kCountsPerStatement) {
    const std::size_t to = std::min(tables.size(), from + kCountsPerStatement);
    std::string sql;
    for (std::size_t i = from; i < to; ++i) {
      if (i > from) sql += " UNION ALL ";
      // The index goes into the row as a literal because SQL promises no row order for a UNION
      // ALL. It is the index in the whole of `tables`, not within the batch, so a row from any
      // batch says by itself which entry of `counts` it fills.
      sql += fmt::format("SELECT {} AS i, COUNT(*) AS n FROM {}", i,
                         sql_util::target_table_name(db, tables[i]));
    }
    auto rows = query_json(sql);
    if (!rows) {
      // One table that cannot be counted (dropped meanwhile) costs the others
      // nothing: each is counted on its own then.
      for (std::size_t i = from; i < to; ++i) {
        auto one = count_rows_of(sql_util::target_table_name(db, tables[i]));
        // A second failure is swallowed on purpose of the contract above: the table gets 0 and the
        // rest of the batch is still counted.
        counts[i] = one ? *one : 0;
      }
      continue;
    }
    for (const auto& row : *rows) {
      const auto i = row.find("i");
      const auto n = row.find("n");
      if (i == row.end() || n == row.end() || !i->is_number_integer() || !n->is_number_integer())
        continue;
      // The index comes back as a signed integer, so its sign is tested before the cast to
      // `size_t`, and the upper bound before it is used to write into `counts`.
      const auto at = i->get<std::int64_t>();
      if (at >= 0 && static_cast<std::size_t>(at) < counts.size())
        counts[static_cast<std::size_t>(at)] = n->get<std::int64_t>();
    }
  }
  return counts;
}

// The reference may name a database as well as a schema. The database is placed in its quoted
// form, as an identifier in front of `pg_catalog`, while the schema goes in unquoted inside a
// string literal, because it is compared with the name as the catalog stores it. The statement has
// no ORDER BY, so callers must not rely on the order of the names.
orvandb::Result<std::vector<std::string>> Engine::list_tables_of_schema(
    std::string_view schema_reference) {
  auto name = orvandb::SchemaName::parse(schema_reference);
  if (!name) return std::unexpected(std::move(name).error());
  const std::string prefix = name->database ? name->database->quoted + "." : std::string();
  auto results = connection().execute_query(
      fmt::format("SELECT tablename FROM {}pg_catalog.pg_tables WHERE schemaname = {}", prefix,
                  quote_literal(name->schema.unquoted)));
  if (!results) return std::unexpected(std::move(results).error());
  std::vector<std::string> tables;
  for (;;) {
    auto chunk = results->next_chunk();
    if (!chunk) return std::unexpected(std::move(chunk).error());
    // Two levels are tested: an outer failure is a read error, while a successful result holding
    // no chunk marks the end of the rows. This is the only successful way out of the loop, so a
    // list cut short by an error is never returned as complete.
    if (!*chunk) return tables;
    for (const auto& row : **chunk) {
      const auto cell = row.cell(0);
      if (!cell || cell->is_null()) continue;
      if (auto text = types::read_text(*cell->payload)) tables.emplace_back(*text);
    }
  }
}

// One `TableDefinitionQuery` supplies the SQL and also collects its rows, so the rows must go back
// to the same object that produced the statement. `finish` consumes it and therefore runs only
// after the last chunk.
orvandb::Result<orvandb::TableDefinition> Engine::table_definition(
    std::string_view table_reference) {
  auto query = TableDefinitionQuery::of(table_reference);
  if (!query) return std::unexpected(std::move(query).error());
  auto results = connection().execute_query(query->sql());
  if (!results) return std::unexpected(std::move(results).error());
  for (;;) {
    auto chunk = results->next_chunk();
    if (!chunk) return std::unexpected(std::move(chunk).error());
    if (!*chunk) break;
    for (const auto& row : **chunk) query->add(row);
  }
  return std::move(*query).finish();
}

// The two parts fail differently: without a definition there is no answer, while a failed count
// only gives a `row_count` of 0. Existence is not checked here; `describe_table` does that first.
Expected<Json> Engine::table_json(std::string_view table) {
  auto definition = table_definition(table);
  if (!definition) return std::unexpected(to_mcp_error(std::move(definition).error()));
  auto count = count_rows_of(table);
  Json out = Json::object();
  out["name"] = std::string(table);
  out["columns"] = column_definitions_json(definition->columns());
  out["row_count"] = count ? *count : 0;
  return out;
}

// The name is compared with the stored names of the `public` schema character by character. For a
// table `orders`, both `Orders` and `public.orders` are therefore reported as missing. Internal
// names are turned away before any statement is sent.
Expected<Json> Engine::describe_table(std::string_view table) {
  if (is_internal(table)) return std::unexpected(table_missing(table));
  auto tables = list_tables_of_schema("public");
  if (!tables) return std::unexpected(to_mcp_error(std::move(tables).error()));
  if (std::find(tables->begin(), tables->end(), table) == tables->end())
    return std::unexpected(table_missing(table));
  return table_json(table);
}

Expected<Json> Engine::describe_table_in(const std::optional<std::string>& db,
                                         std::string_view table) {
  if (!db) return describe_table(table);
  if (is_internal(table)) return std::unexpected(table_missing_in(table, *db));
  // Existence is asked separately because the column query gives no rows, not an error, for an
  // unknown relation. Without this step a missing table would be described as one with no columns.
  auto exists = query_json(fmt::format(
      "SELECT 1 FROM {}.pg_catalog.pg_tables WHERE schemaname = 'public' AND tablename = {}",
      quote_identifier(*db), quote_literal(table)));
  if (!exists) return std::unexpected(std::move(exists).error());
  if (exists->empty()) return std::unexpected(table_missing_in(table, *db));
  auto columns = query_columns_in(*db, table);
  if (!columns) return std::unexpected(std::move(columns).error());
  Json out = Json::object();
  out["name"] = std::string(table);
  out["row_count"] = count_of(
      *this, fmt::format("SELECT COUNT(*) AS cnt FROM {}", sql_util::target_table_name(db, table)));
  out["columns"] = std::move(*columns);
  return out;
}

Expected<Json> Engine::list_tables_json() {
  // Three statements however many tables there are: the names, every
  // column of the schema, the row counts.
  auto listed = list_tables_of_schema("public");
  if (!listed) return std::unexpected(to_mcp_error(std::move(listed).error()));
  // Filtering comes before the other two statements, so internal tables are not counted, and
  // `tables` is the one list that both the counts and the loop below are indexed by.
  const auto tables = filter_internal_tables(std::move(*listed));
  Json out = Json::array();
  if (tables.empty()) return out;
  SchemaDefinitionsQuery query("public");
  auto results = connection().execute_query(query.sql());
  if (!results) return std::unexpected(to_mcp_error(std::move(results).error()));
  for (;;) {
    auto chunk = results->next_chunk();
    if (!chunk) return std::unexpected(to_mcp_error(std::move(chunk).error()));
    if (!*chunk) break;
    for (const auto& row : **chunk) query.add(row);
  }
  // Definitions are keyed by table name and the counts by position, so the loop below finds one by
  // lookup and takes the other by index.
  const auto definitions = std::move(query).finish();
  const auto counts = count_rows_of_tables(tables);
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const auto found = definitions.find(tables[i]);
    // A table dropped between the two statements is left out.
    if (found == definitions.end()) continue;
    Json table = Json::object();
    table["name"] = tables[i];
    table["columns"] = column_definitions_json(found->second.columns());
    table["row_count"] = counts[i];
    out.push_back(std::move(table));
  }
  return out;
}

Expected<Json> Engine::list_tables_json_in(const std::optional<std::string>& db) {
  if (!db) return list_tables_json();
  // As for the primary: the names, every column of the schema, the row
  // counts, however many tables there are.
  auto rows =
      query_json(fmt::format("SELECT tablename FROM {}.pg_catalog.pg_tables WHERE schemaname = "
                             "'public' ORDER BY tablename",
                             quote_identifier(*db)));
  if (!rows) return std::unexpected(std::move(rows).error());
  std::vector<std::string> tables;
  for (const auto& row : *rows) {
    const auto it = row.find("tablename");
    if (it == row.end() || !it->is_string()) continue;
    const auto& name = it->get_ref<const std::string&>();
    if (!is_internal(name)) tables.push_back(name);
  }
  Json out = Json::array();
  if (tables.empty()) return out;
  auto columns = query_columns_of_schema_in(*db);
  // A failure to read the columns fails the whole listing, whereas a table that cannot be counted
  // is still listed, with 0.
  if (!columns) return std::unexpected(std::move(columns).error());
  const auto counts = count_rows_of_tables(tables, db);
  for (std::size_t i = 0; i < tables.size(); ++i) {
    auto found = columns->find(tables[i]);
    // A table dropped between the two statements is left out.
    if (found == columns->end()) continue;
    Json table = Json::object();
    table["name"] = tables[i];
    table["row_count"] = counts[i];
    // Moving out of the map is fine because a table name occurs once within a schema, so no later
    // turn of the loop needs this entry.
    table["columns"] = std::move(found->second);
    out.push_back(std::move(table));
  }
  return out;
}

// The catalogs are qualified with the database, since an unqualified `pg_catalog` would be that of
// the connected one. `attnum > 0` leaves out system columns, and the catalog's "not null" flag is
// inverted to give `nullable`. An unknown table gives an empty result, not an error, so callers
// check for that themselves.
Expected<Json> Engine::query_columns_in(std::string_view db, std::string_view table) {
  const std::string a = quote_identifier(db);
  auto rows = query_json(fmt::format(
      "SELECT a.attname AS name, t.typname AS type_name, NOT a.attnotnull AS nullable, a.attnum AS "
      "ordinal "
      "FROM {0}.pg_catalog.pg_attribute a JOIN {0}.pg_catalog.pg_class c ON a.attrelid = c.oid "
      "JOIN {0}.pg_catalog.pg_namespace n ON c.relnamespace = n.oid JOIN {0}.pg_catalog.pg_type t "
      "ON a.atttypid = "
      "t.oid WHERE n.nspname = 'public' AND c.relname = {1} AND a.attnum > 0 ORDER BY a.attnum",
      a, quote_literal(table)));
  if (!rows) return std::unexpected(std::move(rows).error());
  return column_rows_to_json(std::move(*rows));
}

// The same columns as `query_columns_in`, for every relation of `public` in one statement. Rows
// are grouped by relation in the order they arrive, so the `attnum` order of the statement carries
// over to each table's columns. The join does not restrict the kind of relation, so the map can
// hold names that are not tables; the caller looks up only the tables it listed.
Expected<std::map<std::string, Json>> Engine::query_columns_of_schema_in(std::string_view db) {
  const std::string a = quote_identifier(db);
  auto rows = query_json(fmt::format(
      "SELECT c.relname AS relation, a.attname AS name, t.typname AS type_name, NOT a.attnotnull "
      "AS nullable, a.attnum AS ordinal "
      "FROM {0}.pg_catalog.pg_attribute a JOIN {0}.pg_catalog.pg_class c ON a.attrelid = c.oid "
      "JOIN {0}.pg_catalog.pg_namespace n ON c.relnamespace = n.oid JOIN {0}.pg_catalog.pg_type t "
      "ON a.atttypid = t.oid WHERE n.nspname = 'public' AND a.attnum > 0 "
      "ORDER BY c.relname, a.attnum",
      a));
  if (!rows) return std::unexpected(std::move(rows).error());
  std::map<std::string, Rows> by_relation;
  for (auto& row : *rows) {
    if (!row.is_object()) continue;
    const auto it = row.find("relation");
    if (it == row.end() || !it->is_string()) continue;
    // The name is copied before the erase, which destroys the string `it` points to. Without the
    // `relation` field the row has the same fields as one from `query_columns_in`, so both go
    // through the same conversion.
    std::string relation = it->get<std::string>();
    row.erase("relation");
    by_relation[std::move(relation)].push_back(std::move(row));
  }
  std::map<std::string, Json> out;
  for (auto& [relation, columns] : by_relation)
    out.emplace(relation, column_rows_to_json(std::move(columns)));
  return out;
}

Expected<std::vector<ColumnTriple>> Engine::table_columns(std::string_view table) {
  auto definition = table_definition(table);
  if (!definition) return std::unexpected(to_mcp_error(std::move(definition).error()));
  std::vector<ColumnTriple> out;
  for (const auto& c : definition->columns()) out.push_back({c.name, c.type_name(), c.nullable});
  return out;
}

Expected<std::vector<ColumnTriple>> Engine::table_columns_in(const std::optional<std::string>& db,
                                                             std::string_view table) {
  if (!db) return table_columns(table);
  auto columns = query_columns_in(*db, table);
  if (!columns) return std::unexpected(std::move(columns).error());
  // No columns is taken to mean no such table, which saves an existence query; a table that really
  // had no columns would be reported as missing too.
  if (columns->empty()) return std::unexpected(table_missing_in(table, *db));
  std::vector<ColumnTriple> out;
  for (const auto& c : *columns) {
    ColumnTriple t;
    // A field of an unexpected JSON type is not an error: the member keeps its default from
    // `ColumnTriple`.
    if (c["name"].is_string()) t.name = c["name"].get<std::string>();
    if (c["type"].is_string()) t.type = c["type"].get<std::string>();
    if (c["nullable"].is_boolean()) t.nullable = c["nullable"].get<bool>();
    out.push_back(std::move(t));
  }
  return out;
}

// A failed catalog query is returned as an error and not as `false`, so a caller can tell "absent"
// from "could not ask". Internal tables are not filtered here and count as existing.
Expected<bool> Engine::table_exists_in(const std::optional<std::string>& db,
                                       std::string_view table) {
  if (db) {
    auto rows =
        query_json(fmt::format("SELECT 1 AS one FROM {}.pg_catalog.pg_tables WHERE schemaname = "
                               "'public' AND tablename = {}",
                               quote_identifier(*db), quote_literal(table)));
    if (!rows) return std::unexpected(std::move(rows).error());
    return !rows->empty();
  }
  auto tables = list_tables_of_schema("public");
  if (!tables) return std::unexpected(to_mcp_error(std::move(tables).error()));
  return std::find(tables->begin(), tables->end(), table) != tables->end();
}

Expected<Json> Engine::sample_table(const std::optional<std::string>& db, std::string_view table,
                                    std::uint64_t n) {
  // Keeps the limit within 1 to 100: 0 becomes 1, 7 stays 7 and 500 becomes 100.
  const std::uint64_t limit = n == 0 ? 1 : std::min<std::uint64_t>(n, 100);
  const std::string target = sql_util::target_table_name(db, table);
  // The sample query doubles as the existence check, its error being examined below. With no ORDER
  // BY, which rows make up the sample is up to the engine.
  auto rows = query_json(fmt::format("SELECT * FROM {} LIMIT {}", target, limit));
  if (!rows) {
    if (errors::is_missing_table(rows.error())) return std::unexpected(table_missing(table));
    return std::unexpected(std::move(rows).error());
  }
  // This counts the whole table, not the sample: with 250 rows and `n` at 500, `row_count` is 250
  // and `sample_size` is 100.
  const std::int64_t row_count =
      count_of(*this, fmt::format("SELECT COUNT(*) AS cnt FROM {}", target));
  // The schema is optional: if the columns cannot be read, that error is dropped, the array stays
  // empty and the rows already fetched are still returned.
  Json schema = Json::array();
  if (db) {
    if (auto columns = query_columns_in(*db, table)) schema = std::move(*columns);
  } else if (auto definition = table_definition(table)) {
    schema = column_definitions_json(definition->columns());
  }
  Json out = Json::object();
  out["table"] = std::string(table);
  out["row_count"] = row_count;
  out["sample_size"] = rows->size();
  out["schema"] = std::move(schema);
  Json list = Json::array();
  for (auto& r : *rows) list.push_back(std::move(r));
  out["rows"] = std::move(list);
  return out;
}

}  // namespace rurezor::engine
