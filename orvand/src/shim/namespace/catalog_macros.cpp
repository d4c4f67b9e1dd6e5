/*
 * Installs SQL macros that present DuckDB's catalog in the shape of PostgreSQL's, one database at
 * a time. Each macro is kept as a CREATE MACRO text and run in a fixed order on the control
 * connection, into an in-memory database that the installer attaches first. The table macros take
 * a database name and read DuckDB's own catalog functions when queried, except for the constant
 * type list. Column rows get their types from the two scalar type macros, and oids link columns to
 * tables and tables to schemas.
 */
#include "shim/namespace/catalog_macros.hpp"

#include <string>

#include "engine/duck_exec.hpp"
#include "sql/quote.hpp"

namespace orvand::shim {

namespace {

// PostgreSQL type OIDs and modifiers of DuckDB's column types, as the wire
// layer describes result columns of the same types.
constexpr const char* kTypeOid = R"(
CREATE MACRO __orvan_sys.pg.type_oid(dt) AS CASE
  WHEN dt = 'BOOLEAN' THEN 16
  WHEN dt IN ('TINYINT', 'UTINYINT', 'SMALLINT') THEN 21
  WHEN dt IN ('USMALLINT', 'INTEGER') THEN 23
  WHEN dt IN ('UINTEGER', 'BIGINT') THEN 20
  WHEN dt = 'FLOAT' THEN 700
  WHEN dt = 'DOUBLE' THEN 701
  WHEN dt LIKE 'DECIMAL(%' OR dt IN ('HUGEINT', 'UBIGINT') THEN 1700
  WHEN dt = 'DATE' THEN 1082
  WHEN dt IN ('TIMESTAMP', 'TIMESTAMP_S', 'TIMESTAMP_MS', 'TIMESTAMP_NS') THEN 1114
  WHEN dt = 'TIMESTAMP WITH TIME ZONE' THEN 1184
  WHEN dt = 'JSON' THEN 114
  WHEN dt = 'BLOB' THEN 17
  WHEN dt = 'TIME' THEN 1083
  WHEN dt = 'INTERVAL' THEN 1186
  ELSE 25 END
)";

// Precision sits in the upper 16 bits and scale in the lower, plus 4: DECIMAL(10,2) gives ((10 <<
// 16) | 2) + 4 = 655366. The three cases are the ones type_oid maps to 1700, so a type added there
// needs a case here too, or it gets -1, meaning no modifier.
constexpr const char* kTypeMod = R"(
CREATE MACRO __orvan_sys.pg.type_mod(dt, p, s) AS CASE
  WHEN dt LIKE 'DECIMAL(%' THEN ((p::INTEGER << 16) | s::INTEGER) + 4
  WHEN dt = 'HUGEINT' THEN (38 << 16) + 4
  WHEN dt = 'UBIGINT' THEN (20 << 16) + 4
  ELSE -1 END
)";

// Base types with their array types: typelem names an array's element
// type and typarray a base type's array type; typcategory is the server's
// one-letter class (clients read it to find the array types).
// A divisor of zero is an error, as the server's integer and numeric
// division raises it; the rewriter wraps every divisor in it.
constexpr const char* kDivisor = R"(
CREATE MACRO __orvan_sys.pg.divisor(x) AS CASE WHEN x = 0 THEN error('division by zero') ELSE x END
)";

// The two lists mirror each other: int4 (23) names 1007 as its array type, and _int4 (1007) names
// 23 as its element. A new type needs a row in both, and each oid that type_oid can return needs
// one here for joins on atttypid to match. The db argument goes unused but lets this macro be
// called like the others.
constexpr const char* kPgType = R"(
CREATE MACRO __orvan_sys.pg.pg_type(db) AS TABLE
SELECT oid::INTEGER AS oid, typname, typlen::SMALLINT AS typlen, 'b' AS typtype,
       typcategory, 0::INTEGER AS typelem, typarray::INTEGER AS typarray FROM (VALUES
  (16, 'bool', 1, 'B', 1000), (17, 'bytea', -1, 'U', 1001), (20, 'int8', 8, 'N', 1016),
  (21, 'int2', 2, 'N', 1005), (23, 'int4', 4, 'N', 1007), (25, 'text', -1, 'S', 1009),
  (114, 'json', -1, 'U', 199), (700, 'float4', 4, 'N', 1021), (701, 'float8', 8, 'N', 1022),
  (1082, 'date', 4, 'D', 1182), (1083, 'time', 8, 'D', 1183), (1114, 'timestamp', 8, 'D', 1115),
  (1184, 'timestamptz', 8, 'D', 1185), (1186, 'interval', 16, 'T', 1187),
  (1700, 'numeric', -1, 'N', 1231)) AS t(oid, typname, typlen, typcategory, typarray)
UNION ALL
SELECT oid::INTEGER, typname, -1::SMALLINT, 'b', 'A', typelem::INTEGER, 0::INTEGER FROM (VALUES
  (1000, '_bool', 16), (1001, '_bytea', 17), (1016, '_int8', 20), (1005, '_int2', 21),
  (1007, '_int4', 23), (1009, '_text', 25), (199, '_json', 114), (1021, '_float4', 700),
  (1022, '_float8', 701), (1182, '_date', 1082), (1183, '_time', 1083),
  (1115, '_timestamp', 1114), (1185, '_timestamptz', 1184), (1187, '_interval', 1186),
  (1231, '_numeric', 1700)) AS a(oid, typname, typelem)
)";

// The schema main is listed only once it holds a table, while other schemas are listed even when
// empty.
constexpr const char* kPgNamespace = R"(
CREATE MACRO __orvan_sys.pg.pg_namespace(db) AS TABLE
SELECT s.oid::INTEGER AS oid, s.schema_name AS nspname, 10 AS nspowner
FROM duckdb_schemas() s
WHERE s.database_name = db AND s.schema_name NOT IN ('pg_catalog', 'information_schema')
  AND (s.schema_name <> 'main' OR EXISTS (
    SELECT 1 FROM duckdb_tables() t WHERE t.database_name = db AND t.schema_name = 'main'))
)";

// UNION ALL matches columns by position, so both halves must keep the same order. DuckDB lists its
// built-in views too, hence the extra internal filter on the second half.
constexpr const char* kPgClass = R"(
CREATE MACRO __orvan_sys.pg.pg_class(db) AS TABLE
SELECT table_oid::INTEGER AS oid, table_name AS relname, schema_oid::INTEGER AS relnamespace,
       'r' AS relkind, column_count::SMALLINT AS relnatts
FROM duckdb_tables() WHERE database_name = db AND NOT temporary
UNION ALL
SELECT view_oid::INTEGER, view_name, schema_oid::INTEGER, 'v', column_count::SMALLINT
FROM duckdb_views() WHERE database_name = db AND NOT internal AND NOT temporary
)";

// The precision and scale are passed for every column, but type_mod uses them only for DECIMAL, so
// an INTEGER column still gets -1.
constexpr const char* kPgAttribute = R"(
CREATE MACRO __orvan_sys.pg.pg_attribute(db) AS TABLE
SELECT c.table_oid::INTEGER AS attrelid, c.column_name AS attname,
       __orvan_sys.pg.type_oid(c.data_type)::INTEGER AS atttypid,
       __orvan_sys.pg.type_mod(c.data_type, c.numeric_precision, c.numeric_scale)::INTEGER AS atttypmod,
       c.column_index::SMALLINT AS attnum, NOT c.is_nullable AS attnotnull,
       false AS attisdropped, c.column_default IS NOT NULL AS atthasdef
FROM duckdb_columns() c WHERE c.database_name = db
)";

}  // namespace

// Steps are not rolled back: a failure returns at once and leaves the earlier ones in place. A
// second call on the same instance fails at the ATTACH, because the name is already taken.
std::expected<void, engine::Failed> install_catalog_macros(duckdb_connection control,
                                                           std::string_view owner) {
  // Built at run time because the owner becomes a literal inside the macro body.
  const std::string pg_tables =
      "CREATE MACRO __orvan_sys.pg.pg_tables(db) AS TABLE\n"
      "SELECT schema_name AS schemaname, table_name AS tablename, " +
      sql::quote_literal(owner) +
      " AS tableowner, NULL::VARCHAR AS tablespace, index_count > 0 AS hasindexes,\n"
      "       false AS hasrules, false AS hastriggers, false AS rowsecurity\n"
      "FROM duckdb_tables() WHERE database_name = db AND NOT temporary";
  // Order matters: the database and schema come before everything, and the scalar macros before
  // pg_attribute, which calls them. The macro texts spell out the database name, so changing
  // kSystemDatabase alone would break them.
  const std::string steps[] = {
      "ATTACH ':memory:' AS " + std::string(kSystemDatabase),
      "CREATE SCHEMA " + std::string(kSystemDatabase) + ".pg",
      kTypeOid,
      kTypeMod,
      kDivisor,
      kPgType,
      kPgNamespace,
      pg_tables,
      kPgClass,
      kPgAttribute,
  };
  for (const auto& step : steps) {
    auto r = engine::execute(control, step);
    if (!r) return r;
  }
  return {};
}

}  // namespace orvand::shim
