/*
 * Feeds SQL text through tokenize and rewrite against a fixed set of database aliases, then checks
 * the exact text that comes out or the exact SQLSTATE and message of the refusal. Both tests are
 * table driven: each walks an array of rows through the same helper, so new behaviour is covered
 * by adding a row. No engine runs and no SQL is executed; a small in-memory name context supplies
 * the internal names that appear in the expected strings. Since whole strings are compared, the
 * spacing, quoting and letter case of untouched text count as well.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "sql/rewrite.hpp"
#include "sql/tokenizer.hpp"

namespace orvand::sql {
namespace {

// Holds no changing state, so each run can build a temporary one. The map and the two current_
// answers have to agree: "scratch" maps to __orvan_db_1, and rows with an unqualified catalog name
// or current_database() rely on that pair.
class FakeNames : public NameContext {
 public:
  // An exact match wins over one that differs in case, hence two passes. In a single
  // case-insensitive pass, two aliases differing only in case would be told apart by map order
  // alone.
  std::optional<std::string> internal_name(std::string_view alias) const override {
    for (const auto& [a, internal] : aliases_) {
      if (a == alias) return internal;
    }
    // SALES from the INSERT row matches nothing exactly and is found here as Sales, giving
    // __orvan_db_3.
    for (const auto& [a, internal] : aliases_) {
      if (iequals(a, alias)) return internal;
    }
    // An unknown alias is no error at this level; the rewriter decides by context. The row with
    // a.b.c passes unchanged, while nope.pg_catalog.pg_tables is refused with 3D000.
    return std::nullopt;
  }
  // Used where a catalog name has no database in front: pg_catalog.pg_class becomes a call with
  // '__orvan_db_1' as its argument.
  std::string current_internal() const override { return "__orvan_db_1"; }
  // The name a client may see. current_database() turns into the literal 'scratch', not into the
  // internal name.
  std::string current_alias() const override { return "scratch"; }
  // Echoes the parsed call, so that the cases show what the engine side gets.
  std::expected<std::string, SqlError> external_source(const ExternalCall& call) const override {
    // The rows pin down what the parser has done by now: the format is lower-cased (ICEBERG gives
    // iceberg) and the path is unescaped (it''s gives it's).
    std::string out = "src(" + call.format + ", " + call.path;
    // The format is among the options too, with its value as written, so the expected text shows
    // it twice: src(iceberg, /d/t, format=ICEBERG, ...). Options print in the order the call holds
    // them.
    for (const auto& [k, v] : call.options) out += ", " + k + "=" + v;
    // This answer is never an error, so the external() refusals further down come from before this
    // call. The csv and json rows do not show src( at all: they become read_csv and read_json
    // directly.
    return out + ")";
  }

 private:
  // "archive.tar" can only match as one quoted identifier, and "Sales" has mixed case. "t" is also
  // used as a table alias in several rows, so t.d or t."k1" would change if a column reference
  // were taken for a database name.
  std::map<std::string, std::string> aliases_ = {{"scratch", "__orvan_db_1"},
                                                 {"archive.tar", "__orvan_db_2"},
                                                 {"Sales", "__orvan_db_3"},
                                                 {"t", "__orvan_db_4"}};
};

std::expected<std::string, SqlError> run(const std::string& text) {
  auto tokens = tokenize(text);
  // The two results hold different value types, so the error is wrapped again. A refusal row
  // therefore cannot tell whether the tokenizer or the rewriter refused.
  if (!tokens) return std::unexpected(tokens.error());
  return rewrite(text, *tokens, FakeNames{});
}

struct Case {
  const char* name;
  std::string in;
  // The whole expected statement; a row that must pass unchanged repeats its input here.
  std::string out;
};

// A two-part name counts as alias.table, and gains public, only where a table is read; as the
// target of a write it stays schema.table. A bare NUMERIC cast takes its size from the literal:
// 1.23456 has six digits, five after the point, so DECIMAL(6,5); -0.001 drops the leading zero, so
// DECIMAL(3,3); 1.5e3 is 1500, so DECIMAL(4,0); 1.5e-2 is 0.015, so DECIMAL(3,3).
const Case kRewrites[] = {
    {"three-part name", "SELECT * FROM scratch.public.t",
     "SELECT * FROM \"__orvan_db_1\".public.t"},
    {"quoted alias with a dot", "SELECT * FROM \"archive.tar\".\"public\".\"t\"",
     "SELECT * FROM \"__orvan_db_2\".\"public\".\"t\""},
    {"alias case-insensitive", "INSERT INTO SALES.public.x VALUES (1)",
     "INSERT INTO \"__orvan_db_3\".public.x VALUES (1)"},
    {"two-part name is schema.table", "DELETE FROM x t USING y s WHERE t.\"k1\" = s.\"k1\"",
     "DELETE FROM x t USING y s WHERE t.\"k1\" = s.\"k1\""},
    {"unknown first part passes", "SELECT a.b.c FROM a", "SELECT a.b.c FROM a"},
    {"alias.table where a table is read",
     "SELECT s.x FROM scratch.t s JOIN Sales.dim d ON s.k = d.k",
     "SELECT s.x FROM \"__orvan_db_1\".public.t s JOIN \"__orvan_db_3\".public.dim d ON s.k = d.k"},
    {"alias.table read by a write", "INSERT INTO t SELECT * FROM scratch.u",
     "INSERT INTO t SELECT * FROM \"__orvan_db_1\".public.u"},
    {"a written table stays schema.table", "INSERT INTO scratch.t VALUES (1)",
     "INSERT INTO scratch.t VALUES (1)"},
    {"a deleted-from table stays schema.table",
     "DELETE FROM scratch.t WHERE x IN (SELECT x FROM scratch.u)",
     "DELETE FROM scratch.t WHERE x IN (SELECT x FROM \"__orvan_db_1\".public.u)"},
    {"a table alias's column after FROM stays",
     "SELECT EXTRACT(YEAR FROM t.d), substring(x FROM t.n + 1) FROM u t",
     "SELECT EXTRACT(YEAR FROM t.d), substring(x FROM t.n + 1) FROM u t"},
    {"comments and literals untouched",
     "SELECT 'scratch.public.t' /* scratch.public.t */ FROM scratch.public.t",
     "SELECT 'scratch.public.t' /* scratch.public.t */ FROM \"__orvan_db_1\".public.t"},
    {"catalog with alias, no table alias",
     "SELECT COUNT(*) AS cnt FROM \"scratch\".pg_catalog.pg_tables WHERE schemaname = 'public'",
     "SELECT COUNT(*) AS cnt FROM __orvan_sys.pg.pg_tables('__orvan_db_1') AS pg_tables WHERE "
     "schemaname = 'public'"},
    {"catalog unqualified with table alias",
     "SELECT a.attname FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_type t ON a.atttypid = "
     "t.oid",
     "SELECT a.attname FROM __orvan_sys.pg.pg_attribute('__orvan_db_1') a JOIN "
     "__orvan_sys.pg.pg_type('__orvan_db_1') t ON a.atttypid = t.oid"},
    {"catalog at end of text", "SELECT 1 FROM Sales.pg_catalog.pg_namespace",
     "SELECT 1 FROM __orvan_sys.pg.pg_namespace('__orvan_db_3') AS pg_namespace"},
    {"catalog before a closing parenthesis", "SELECT * FROM (SELECT * FROM pg_catalog.pg_class)",
     "SELECT * FROM (SELECT * FROM __orvan_sys.pg.pg_class('__orvan_db_1') AS pg_class)"},
    {"bare catalog after FROM", "SELECT tablename FROM pg_tables",
     "SELECT tablename FROM __orvan_sys.pg.pg_tables('__orvan_db_1') AS pg_tables"},
    {"current_database", "SELECT current_database(), current_catalog",
     "SELECT 'scratch' AS current_database, 'scratch' AS current_catalog"},
    {"current_database in an expression", "SELECT 1 WHERE upper(current_database()) = x",
     "SELECT 1 WHERE upper('scratch') = x"},
    {"user table beginning pg_", "SELECT * FROM pg_data", "SELECT * FROM pg_data"},
    {"user table beginning duckdb_", "SELECT * FROM duckdb_export", "SELECT * FROM duckdb_export"},
    {"BYTES and FLOAT in columns",
     "CREATE TABLE x (a BYTES, b FLOAT, c FLOAT8, e NUMERIC(10, 2), f DECIMAL(38,0))",
     "CREATE TABLE x (a BLOB, b DOUBLE, c FLOAT8, e NUMERIC(10, 2), f DECIMAL(38,0))"},
    {"casts", "SELECT CAST(b AS BYTES), c::FLOAT", "SELECT CAST(b AS BLOB), c::DOUBLE"},
    // A literal cast to a bare NUMERIC keeps every digit it was written with.
    {"bare NUMERIC of a number", "SELECT 1.23456::NUMERIC, CAST(1.50 AS DECIMAL), 7::NUMERIC",
     "SELECT 1.23456::DECIMAL(6,5), CAST(1.50 AS DECIMAL(3,2)), 7::DECIMAL(1,0)"},
    {"bare NUMERIC of a text", "SELECT '-0.001'::NUMERIC, CAST('12345678901234567.89' AS NUMERIC)",
     "SELECT '-0.001'::DECIMAL(3,3), CAST('12345678901234567.89' AS DECIMAL(19,2))"},
    {"bare NUMERIC of an exponent", "SELECT 1.5e3::NUMERIC, 1.5e-2::NUMERIC, 0::NUMERIC",
     "SELECT 1.5e3::DECIMAL(4,0), 1.5e-2::DECIMAL(3,3), 0::DECIMAL(1,0)"},
    {"ADD COLUMN type", "ALTER TABLE t ADD COLUMN x NUMERIC(12, 4)",
     "ALTER TABLE t ADD COLUMN x NUMERIC(12, 4)"},
    {"constraint is not a column", "CREATE TABLE x (a INT, PRIMARY KEY (a))",
     "CREATE TABLE x (a INT, PRIMARY KEY (a))"},
    {"external csv", "SELECT * FROM external('/d/a.csv', FORMAT => 'csv', delimiter => ';')",
     "SELECT * FROM read_csv('/d/a.csv', header = true, delim = ';')"},
    {"external json", "SELECT * FROM external('/d/a.json', format => 'JSON')",
     "SELECT * FROM read_json('/d/a.json')"},
    {"external parquet goes to the engine side",
     "CREATE TABLE t AS SELECT \"a\" FROM external('/d/it''s.parquet', FORMAT => 'parquet')",
     "CREATE TABLE t AS SELECT \"a\" FROM src(parquet, /d/it's.parquet, format=parquet)"},
    {"external iceberg options, a negative snapshot",
     "SELECT * FROM external('/d/t', format => 'ICEBERG', metadata_filename => 'v1.metadata.json', "
     "version_as_of => -1)",
     "SELECT * FROM src(iceberg, /d/t, format=ICEBERG, metadata_filename=v1.metadata.json, "
     "version_as_of=-1)"},
    {"column named like a type word", "CREATE TABLE x (numeric NUMERIC(5, 1))",
     "CREATE TABLE x (numeric NUMERIC(5, 1))"},
};

TEST(Rewrite, RewritesNamesCatalogsAndTypes) {
  for (const auto& c : kRewrites) {
    // All rows share the assertions below, so the trace is what tells which one failed.
    SCOPED_TRACE(c.name);
    auto out = run(c.in);
    // Stops the test at the first refused row, because reading *out without a value is undefined.
    // A plain text mismatch lets the remaining rows run.
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, c.out);
  }
}

// Must stay defined above kRefusals, whose rows copy it while globals are initialized in order of
// definition.
const std::string kBareColumn =
    "NUMERIC without a precision and scale is not supported in a column definition: it would "
    "round every value to a whole number; write NUMERIC(p, s), e.g. NUMERIC(38, 0) for whole "
    "numbers or NUMERIC(18, 6) for six decimals";
// Expected when the size cannot be taken from the cast value: a column, a parameter, a text that
// is no number, or a literal of 39 digits, one more than the precision limit of 38.
const std::string kBareCast =
    "a cast to NUMERIC without a precision and scale would round the value; write NUMERIC(p, s) "
    "with the scale the values need, e.g. x::NUMERIC(18, 6)";

struct Refusal {
  const char* name;
  std::string in;
  std::string sqlstate;
  // Compared in full, so rewording an error message means changing its row too.
  std::string message;
};

// The code follows how a name is used: duckdb_tables() is a missing function, 42883, while
// duckdb_tables without parentheses is a missing relation, 42P01. Likewise memory.main.t names a
// missing database, 3D000, but memory.t in CREATE TABLE a missing schema, 3F000. Quotes or
// capitals do not hide an internal name, and the message repeats it as written. Precision must lie
// in 1 to 38 and scale in 0 to the precision, so NUMERIC(5, 6) fails on its scale.
const Refusal kRefusals[] = {
    {"internal name", "SELECT * FROM __orvan_db_1.public.t", "3D000",
     "database \"__orvan_db_1\" does not exist"},
    {"quoted internal name", "SELECT * FROM \"__ORVAN_sys\".pg.x", "3D000",
     "database \"__ORVAN_sys\" does not exist"},
    {"unknown alias before pg_catalog", "SELECT * FROM nope.pg_catalog.pg_tables", "3D000",
     "database \"nope\" does not exist"},
    {"other catalog table", "SELECT * FROM pg_catalog.pg_database", "42P01",
     "relation \"pg_catalog.pg_database\" does not exist"},
    {"engine catalog", "SELECT * FROM memory.main.t", "3D000",
     "database \"memory\" does not exist"},
    {"engine functions", "SELECT * FROM duckdb_tables()", "42883",
     "function duckdb_tables() does not exist"},
    {"engine views", "SELECT * FROM duckdb_tables", "42P01",
     "relation \"duckdb_tables\" does not exist"},
    {"pragma functions", "SELECT * FROM pragma_database_list()", "42883",
     "function pragma_database_list() does not exist"},
    {"settings", "SELECT current_setting('threads')", "42883",
     "function current_setting() does not exist"},
    {"engine catalog as a schema", "CREATE TABLE memory.t (x INT)", "3F000",
     "schema \"memory\" does not exist"},
    {"engine catalog view", "SELECT datname FROM pg_database", "42P01",
     "relation \"pg_database\" does not exist"},
    {"engine catalog view after a comma", "SELECT * FROM t, pg_settings", "42P01",
     "relation \"pg_settings\" does not exist"},
    {"SQL inside a string", "SELECT * FROM query('SELECT * FROM duckdb_databases()')", "42883",
     "function query() does not exist"},
    {"information schema", "SELECT * FROM information_schema.tables", "42P01",
     "relation \"information_schema.tables\" does not exist: list tables and their columns with "
     "the describe tool, and rows with sample"},
    {"precision too large", "CREATE TABLE x (a NUMERIC(39, 2))", "22023",
     "NUMERIC precision 39 must be between 1 and 38"},
    // A bare NUMERIC would round: refused wherever its value is not known.
    {"bare NUMERIC column", "CREATE TABLE x (a INT, d NUMERIC)", "22023", kBareColumn},
    {"bare DECIMAL column", "CREATE TABLE x (numeric DECIMAL)", "22023", kBareColumn},
    {"bare NUMERIC added", "ALTER TABLE t ADD COLUMN x NUMERIC", "22023", kBareColumn},
    {"bare NUMERIC cast of a column", "SELECT a::NUMERIC FROM t", "22023", kBareCast},
    {"bare NUMERIC cast of a parameter", "SELECT CAST($1 AS NUMERIC)", "22023", kBareCast},
    {"bare NUMERIC cast of a text that is no number", "SELECT 'abc'::NUMERIC", "22023", kBareCast},
    {"bare NUMERIC cast of 39 digits", "SELECT 123456789012345678901234567890123456789::NUMERIC",
     "22023", kBareCast},
    {"precision zero in a cast", "SELECT 1::NUMERIC(0)", "22023",
     "NUMERIC precision 0 must be between 1 and 38"},
    {"scale above precision", "CREATE TABLE x (a NUMERIC(5, 6))", "22023",
     "NUMERIC scale 6 must be between 0 and precision 5"},
    {"negative scale", "ALTER TABLE x ADD COLUMN a DECIMAL(5, -1)", "22023",
     "NUMERIC scale -1 must be between 0 and precision 5"},
    {"external with an unknown format", "SELECT * FROM external('/d/a', format => 'xls')", "22023",
     "external(): unknown format \"xls\""},
    {"external without a value", "SELECT * FROM external('/d/a', format => )", "42601",
     "syntax error at or near \")\""},
    {"external without a path", "SELECT * FROM external(format => 'csv')", "42601",
     "external() needs a path as its first argument"},
    {"three modifiers", "CREATE TABLE x (a NUMERIC(5, 1, 1))", "22023",
     "invalid NUMERIC type modifier"},
};

TEST(Rewrite, RefusesInternalNamesAndBadTypes) {
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.name);
    auto out = run(c.in);
    // Guards the calls to error() below, which are undefined when a value is present; on failure
    // it prints the text that was wrongly let through.
    ASSERT_FALSE(out) << *out;
    EXPECT_EQ(out.error().sqlstate, c.sqlstate);
    EXPECT_EQ(out.error().message, c.message);
  }
}

}  // namespace
}  // namespace orvand::sql
