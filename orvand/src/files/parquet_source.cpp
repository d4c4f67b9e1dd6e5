/*
 * Builds the subquery that reads a Parquet file with column types the clients know. parquet_source
 * has DuckDB describe the reader's columns, then canonical_projection writes a select list from
 * their names and types. The choice of cast rests on DuckDB's type text alone, and an engine error
 * comes back mapped in place of a query.
 */
#include "files/parquet_source.hpp"

#include "engine/duck_exec.hpp"
#include "engine/json_text.hpp"
#include "sql/engine_error_map.hpp"
#include "sql/quote.hpp"

namespace orvand::files {

namespace {

bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

}  // namespace

std::string canonical_cast(std::string_view type) {
  // A UTINYINT reaches 255, past TINYINT but within SMALLINT; a UINTEGER reaches 4294967295, past
  // INTEGER but within BIGINT.
  if (type == "TINYINT" || type == "UTINYINT") return "SMALLINT";
  if (type == "USMALLINT") return "INTEGER";
  if (type == "UINTEGER") return "BIGINT";
  if (type == "UBIGINT" || type == "HUGEINT" || type == "UHUGEINT") return "DECIMAL(38,0)";
  if (type == "TIMESTAMP_S" || type == "TIMESTAMP_MS" || type == "TIMESTAMP_NS") return "TIMESTAMP";
  if (type == "UUID" || type == "JSON" || type == "INTERVAL" || starts_with(type, "ENUM("))
    return "VARCHAR";
  return {};
}

bool is_nested(std::string_view type) {
  return starts_with(type, "STRUCT(") || starts_with(type, "MAP(") || starts_with(type, "UNION(") ||
         (!type.empty() && type.back() == ']');
}

std::string canonical_projection(const std::vector<NamedType>& columns, std::string_view from) {
  std::string out = "SELECT ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ", ";
    const std::string quoted = sql::quote_identifier(columns[i].name);
    // Nested types are tested first: "ENUM('a')[]" also starts with "ENUM(", and canonical_cast
    // alone would turn the whole list into VARCHAR instead of JSON text.
    if (is_nested(columns[i].type)) {
      out += engine::json_text_of(quoted) + " AS " + quoted;
      continue;
    }
    out += quoted;
    if (auto cast = canonical_cast(columns[i].type); !cast.empty())
      out += "::" + cast + " AS " + quoted;
  }
  // A select list cannot be empty, so no columns gives "SELECT * FROM …".
  if (columns.empty()) out += "*";
  out += " FROM ";
  out += from;
  return out;
}

sql::SqlError engine_failure(duckdb_error_type type, std::string_view text) {
  auto mapped = sql::map_engine_error(static_cast<sql::EngineErrorType>(type), text);
  return {std::move(mapped.sqlstate), std::move(mapped.message)};
}

std::expected<std::vector<NamedType>, sql::SqlError> describe_source(duckdb_connection conn,
                                                                     std::string_view from) {
  // The table expression goes into the SQL as it is, so the caller must have quoted whatever it
  // contains.
  auto rows = engine::query_text(conn, "DESCRIBE SELECT * FROM " + std::string(from));
  if (!rows) return std::unexpected(engine_failure(rows.error().type, rows.error().message));
  std::vector<NamedType> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    // Only the first two fields are used, the column's name and its type.
    if (row.size() < 2) continue;
    out.push_back({std::move(row[0]), std::move(row[1])});
  }
  return out;
}

std::expected<std::string, sql::SqlError> parquet_source(duckdb_connection conn,
                                                         std::string_view path) {
  const std::string from = "read_parquet(" + sql::quote_literal(path) + ")";
  auto columns = describe_source(conn, from);
  if (!columns) return std::unexpected(std::move(columns).error());
  std::string out(1, '(');
  out += canonical_projection(*columns, from);
  out += ')';
  return out;
}

}  // namespace orvand::files
