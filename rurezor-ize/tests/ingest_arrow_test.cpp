#include <gtest/gtest.h>

#include <string>

#include "ingest_arrow/parquet_loader.hpp"
#include "ingest_arrow/reading.hpp"

namespace rurezor::ingest_arrow {
namespace {

namespace pa = platform::arrow;

struct TypeCase {
  const char* name;
  pa::DataType type;
  const char* sql;
};

TEST(ArrowTypeSqlName, EachArrowTypeHasItsSqlText) {
  const TypeCase cases[] = {
      {"bool", pa::DataType::of(pa::TypeId::Boolean), "BOOL"},
      {"int8", pa::DataType::integer(8, true), "SMALLINT"},
      {"int16", pa::DataType::integer(16, true), "SMALLINT"},
      {"int32", pa::DataType::integer(32, true), "INT"},
      {"int64", pa::DataType::integer(64, true), "BIGINT"},
      {"uint8 is text", pa::DataType::integer(8, false), "TEXT"},
      {"uint16", pa::DataType::integer(16, false), "INT"},
      {"uint32", pa::DataType::integer(32, false), "BIGINT"},
      {"uint64", pa::DataType::integer(64, false), "BIGINT"},
      {"float16", pa::DataType::floating(pa::FloatPrecision::Half), "DOUBLE PRECISION"},
      {"float64", pa::DataType::floating(pa::FloatPrecision::Double), "DOUBLE PRECISION"},
      {"timestamp utc", pa::DataType::timestamp(pa::TimeUnit::Micro, "UTC"), "TIMESTAMPTZ"},
      {"timestamp other zone", pa::DataType::timestamp(pa::TimeUnit::Second, "Europe/Oslo"),
       "TIMESTAMPTZ"},
      {"timestamp naive", pa::DataType::timestamp(pa::TimeUnit::Nano), "TIMESTAMP"},
      {"date64", pa::DataType::date(pa::DateUnit::Milli), "DATE"},
      {"time64", pa::DataType::time(pa::TimeUnit::Nano), "TIME"},
      {"binary", pa::DataType::of(pa::TypeId::Binary), "BYTEA"},
      {"large binary", pa::DataType::of(pa::TypeId::LargeBinary), "BYTEA"},
      {"decimal128", pa::DataType::decimal(38, 10, 128), "NUMERIC(38, 10)"},
      {"decimal256 negative scale", pa::DataType::decimal(50, -2, 256), "NUMERIC(50, -2)"},
      {"decimal32", pa::DataType::decimal(9, 2, 32), "TEXT"},
      {"decimal64", pa::DataType::decimal(18, 2, 64), "TEXT"},
      {"utf8", pa::DataType::of(pa::TypeId::Utf8), "TEXT"},
      {"list", pa::DataType::of(pa::TypeId::List), "TEXT"},
      {"struct", pa::DataType::of(pa::TypeId::Struct), "TEXT"},
      {"duration", pa::DataType::duration(pa::TimeUnit::Milli), "TEXT"},
      {"fixed size binary", pa::DataType::fixed_size_binary(16), "TEXT"},
      {"null", pa::DataType::of(pa::TypeId::Null), "TEXT"},
  };
  for (const auto& c : cases) EXPECT_EQ(arrow_type_sql_name(c.type), c.sql) << c.name;
}

TEST(ArrowSchemaColumns, DictionaryIsTextAndNullabilityIsKept) {
  pa::Schema schema;
  pa::Field dict{"d", pa::DataType::integer(64, true), true, pa::DictionaryEncoding{}, {}, {}};
  pa::Field required{"r", pa::DataType::integer(32, true), false, std::nullopt, {}, {}};
  schema.fields = {dict, required};
  const auto columns = arrow_schema_columns(schema);
  ASSERT_EQ(columns.size(), 2u);
  EXPECT_EQ(columns[0].type_name, "TEXT");
  EXPECT_TRUE(columns[0].nullable);
  EXPECT_EQ(columns[1].type_name, "INT");
  EXPECT_FALSE(columns[1].nullable);
}

TEST(ParquetSelectList, CastsOnlyWhereTheTypeTextDiffers) {
  const schema::Columns file = {{"a", "INT", true}, {"b", "TEXT", true}, {"q\"x", "TEXT", true}};
  struct Case {
    const char* name;
    schema::Columns effective;
    const char* list;
  } cases[] = {
      {"no overrides", file, R"("a", "b", "q""x")"},
      {"bigint",
       {{"a", "BIGINT", true}, {"b", "TEXT", true}, {"q\"x", "TEXT", true}},
       R"("a"::BIGINT AS "a", "b", "q""x")"},
      {"same words",
       {{"a", "INT", true}, {"b", "TEXT", true}, {"q\"x", "TEXT", true}},
       R"("a", "b", "q""x")"},
      {"synonym",
       {{"a", "INTEGER", true}, {"b", "TEXT", true}, {"q\"x", "SMALLINT", true}},
       R"("a"::INTEGER AS "a", "b", "q""x"::SMALLINT AS "q""x")"},
  };
  for (const auto& c : cases) EXPECT_EQ(parquet_select_list(file, c.effective), c.list) << c.name;
}

TEST(ParquetLoadSql, ReplaceAppendAndDatabase) {
  EXPECT_EQ(parquet_load_sql("t", "/d/it's.parquet", "\"a\"", true, std::nullopt),
            "CREATE TABLE \"t\" AS SELECT \"a\" FROM external('/d/it''s.parquet', FORMAT => "
            "'parquet')");
  EXPECT_EQ(parquet_load_sql("a\"b", "/p", "\"a\"", false, std::nullopt),
            "INSERT INTO \"a\"\"b\" SELECT \"a\" FROM external('/p', FORMAT => 'parquet')");
  EXPECT_EQ(parquet_load_sql("t", "/p", "\"a\"", true, std::string("d")),
            "CREATE TABLE \"d\".\"public\".\"t\" AS SELECT \"a\" FROM external('/p', FORMAT => "
            "'parquet')");
}

TEST(CountField, OnlyANonNegativeIntegerCounts) {
  using J = nlohmann::ordered_json;
  EXPECT_EQ(count_field({J{{"count", 3}}}), 3u);
  EXPECT_EQ(count_field({J{{"count", 0}}}), 0u);
  EXPECT_FALSE(count_field({}).has_value());
  EXPECT_FALSE(count_field({J{{"count_star()", 3}}}).has_value());
  EXPECT_FALSE(count_field({J{{"count", -1}}}).has_value());
  EXPECT_FALSE(count_field({J{{"count", "3"}}}).has_value());
}

TEST(ResolveInputPath, MissingFileKeepsThePathAsGiven) {
  auto r = resolve_input_path("no/such/file.parquet");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "File not found: no/such/file.parquet");
}

}  // namespace
}  // namespace rurezor::ingest_arrow
