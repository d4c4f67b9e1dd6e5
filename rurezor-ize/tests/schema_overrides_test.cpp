/*
 * Pins how column types given as text become the columns of a table. `parse_sql_type` reads a
 * single type name, `parse_schema_param` turns the caller's argument into an object of overrides
 * or into nothing, `apply_schema_overrides` lays that object over known columns, and
 * `build_column_defs` turns columns into definitions. Most tests run a table of inputs against
 * exact results, and error messages are compared word for word, so rewording one means changing
 * its row here.
 */
#include <string>

#include <gtest/gtest.h>

#include "schema/overrides.hpp"
#include "schema/type_names.hpp"

namespace {

using namespace rurezor::schema;
using rurezor::errors::ErrorCode;
using Kind = SqlType::Kind;

TEST(ParseSqlType, Vocabulary) {
  struct Case {
    std::string text;
    std::optional<SqlType> type;
  };
  // The result of `SqlType::numeric` is dereferenced unchecked, so pass only a precision and scale
  // that it accepts.
  const auto num = [](std::uint32_t p, std::uint32_t s) { return *SqlType::numeric(p, s); };
  // A missing or unreadable precision becomes 38 and a missing scale 0, so "NUMERIC(abc,2)" gives
  // (38, 2). Numbers that can be read but are out of range, such as precision 50 or scale 12 over
  // precision 10, refuse the type instead. Outer blanks are dropped, while a doubled blank inside
  // a name is not forgiven.
  const Case cases[] = {
      {"bool", SqlType(Kind::Bool)},
      {"BOOLEAN", SqlType(Kind::Bool)},
      {"int2", SqlType(Kind::SmallInt)},
      {" integer ", SqlType(Kind::Int)},
      {"INT8", SqlType(Kind::BigInt)},
      {"real", SqlType(Kind::Double)},
      {"  float  ", SqlType(Kind::Double)},
      {"double precision", SqlType(Kind::Double)},
      {"string", SqlType(Kind::Text)},
      {"varchar", SqlType(Kind::Text)},
      {"bytes", SqlType(Kind::Bytea)},
      {"time", SqlType(Kind::Time)},
      {"timestamp with time zone", SqlType(Kind::TimestampTz)},
      {"timestamptz", SqlType(Kind::TimestampTz)},
      {"\xC4\xB1nt", SqlType(Kind::Int)},  // dotless i upper-cases to I
      {"numeric", num(38, 0)},
      {"numeric(10)", num(10, 0)},
      {"NUMERIC( 12 , 3 )", num(12, 3)},
      {"NUMERIC(abc,2)", num(38, 2)},
      {"NUMERIC(10,2,5)", num(10, 2)},
      {"NUMERIC (10,2)", num(38, 0)},
      {"NUMERIC()", num(38, 0)},
      {"NUMERICAL", num(38, 0)},
      {"numeric(+7,+2)", num(7, 2)},
      {"NUMERIC(0)", std::nullopt},
      {"NUMERIC(50,2)", std::nullopt},
      {"NUMERIC(10,12)", std::nullopt},
      {"DECIMAL", std::nullopt},
      {"CHAR", std::nullopt},
      {"JSON", std::nullopt},
      {"INTERVAL", std::nullopt},
      {"VARCHAR(20)", std::nullopt},
      {"timestamp  with time zone", std::nullopt},
      // Anything that could carry more SQL never names a type.
      {"NUMERIC); DROP TABLE t; --", std::nullopt},
      {"NUMERIC(10,2) NOT NULL", std::nullopt},
      {"NUMERIC, extra INT", std::nullopt},
      {"NUMERIC(1)) --", std::nullopt},
      {"NUMERIC(10", std::nullopt},
      {"NUMERIC'", std::nullopt},
      {"NUMERIC\"x\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_sql_type(c.text), c.type);
  }
}

TEST(ParseSchemaParam, Shapes) {
  // The result has two layers: the outer one says whether the argument was acceptable, the inner
  // one whether it held overrides. An absent argument, JSON null, a blank string and the text
  // "null" all succeed with nothing inside.
  EXPECT_FALSE(parse_schema_param(std::nullopt)->has_value());
  EXPECT_FALSE(parse_schema_param(Json())->has_value());
  EXPECT_FALSE(parse_schema_param(Json("  "))->has_value());
  EXPECT_FALSE(parse_schema_param(Json("null"))->has_value());
  EXPECT_EQ(**parse_schema_param(Json(R"({"a": "TEXT"})")), Json::parse(R"({"a": "TEXT"})"));
  EXPECT_EQ(**parse_schema_param(Json::parse(R"({"a": "TEXT"})")), Json::parse(R"({"a": "TEXT"})"));
  struct Case {
    Json value;
    std::string kind;
  };
  // The kind named in the message is that of the value after a string has been parsed: the string
  // "[1]" is reported as an array.
  const Case cases[] = {{Json(5), "number"},
                        {Json(true), "boolean"},
                        {Json::parse(R"(["a"])"), "array"},
                        {Json("[1]"), "array"},
                        {Json(R"("text")"), "string"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto r = parse_schema_param(c.value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::SchemaMismatch);
    EXPECT_EQ(
        r.error().message,
        "`schema` parameter must be a JSON object mapping column names to type strings, got " +
            c.kind + ".");
  }
  auto bad = parse_schema_param(Json("{bad"));
  ASSERT_FALSE(bad);
  // The parser's own words stand between these two ends and are left unchecked.
  EXPECT_TRUE(
      bad.error().message.starts_with("`schema` parameter is a string but not valid JSON: "));
  EXPECT_TRUE(bad.error().message.ends_with(". Expected an object like {\"col\": \"TEXT\"}."));
}

TEST(ApplySchemaOverrides, CheckAllThenApply) {
  // The third name holds a quote and a tab, so the list of known columns in the messages must come
  // out escaped as JSON.
  const Columns cols{{"name", "TEXT", true}, {"v", "INT", true}, {"q\"\t", "INT", true}};
  auto applied = apply_schema_overrides(
      cols, Json::parse(R"j({"v": " numeric(10, 2) ", "name": "varchar"})j"));
  ASSERT_TRUE(applied);
  // The type keeps the caller's word, trimmed and in capitals: "varchar" becomes VARCHAR, not
  // TEXT.
  EXPECT_EQ((*applied)[0].type_name, "VARCHAR");
  EXPECT_EQ((*applied)[1].type_name, "NUMERIC(10, 2)");
  EXPECT_EQ((*applied)[2].type_name, "INT");

  struct Case {
    std::string overrides;
    std::string message;
  };
  // Keys match by exact case, so "Name" is not "name". A bare " numeric " is refused here although
  // `parse_sql_type` reads it as (38, 0). In the last row both entries are wrong, and the unknown
  // key is the one reported.
  const Case cases[] = {
      {R"({"Name": "TEXT"})",
       R"(Override key 'Name' does not match any column. Known columns: ["name", "v", "q\"\t"])"},
      {R"({"v": 42})", "Schema type for 'v' must be a string"},
      {R"j({"v": "decimal(10,2)"})j", "Unknown type 'decimal(10,2)' for column 'v'"},
      {R"j({"v": "VARCHAR(20)"})j", "Unknown type 'VARCHAR(20)' for column 'v'"},
      {R"j({"v": "NUMERIC); DROP TABLE t"})j",
       "Unknown type 'NUMERIC); DROP TABLE t' for column 'v'"},
      {R"({"v": " numeric "})", "Type 'NUMERIC' for column 'v' has no precision and scale"},
      {R"({"zz": "TEXT", "v": "nope"})",
       R"(Override key 'zz' does not match any column. Known columns: ["name", "v", "q\"\t"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.overrides);
    auto r = apply_schema_overrides(cols, Json::parse(c.overrides));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::SchemaMismatch);
    EXPECT_EQ(r.error().message, c.message);
  }
  auto none = apply_schema_overrides({}, Json::parse(R"({"a": "TEXT"})"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Override key 'a' does not match any column. Known columns: []");
}

TEST(BuildColumnDefs, Failures) {
  auto empty = build_column_defs("t", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "No columns to create table from");
  EXPECT_EQ(empty.error().code, ErrorCode::EmptyData);
  // A length is not quietly dropped from a type: the column is refused.
  auto unknown = build_column_defs("t", {{"a", "VARCHAR(20)", true}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown type: VARCHAR(20)");
  auto ok = build_column_defs("t", {{"a", "FLOAT", false}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->columns().size(), 1U);
}

}  // namespace
