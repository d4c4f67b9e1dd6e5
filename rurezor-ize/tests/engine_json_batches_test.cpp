// The bulk road of JSON loads against the INSERT road it stands in for: the
// same rows through both into tables of one definition must give the same
// cells, and any value the engine would have to convert keeps a load on the
// INSERT road.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/transactions.hpp"
#include "engine_test_support.hpp"
#include "ingest/json_batches.hpp"
#include "ingest/json_inserts.hpp"
#include "load_plan_support.hpp"

namespace {

using namespace rurezor::engine;
using rurezor::engine::testing::EngineSuite;
using rurezor::engine::testing::exec;
using rurezor::engine::testing::query;
using rurezor::ingest::testing::json_rows_plan;
using rurezor::ingest::testing::request_for;
using rurezor::ingest::testing::run_plan;

class JsonRoads : public EngineSuite {
 protected:
  // Creates `name` with `ddl` columns and inserts `rows` by multi-row INSERTs.
  void insert_road(const std::string& name, const std::string& ddl,
                   std::span<const InferredColumn> columns, std::span<const Json> rows) {
    exec(engine(), fmt::format("CREATE OR REPLACE TABLE {} ({})", name, ddl));
    JsonInserts inserts(name, columns, rows);
    while (auto statement = inserts.next()) exec(engine(), *statement);
  }
  // Creates `name` with `ddl` columns and appends `rows` as a JSON file's
  // plan does.
  void load_road(const std::string& name, const std::string& ddl,
                 std::span<const InferredColumn> columns, std::span<const Json> rows) {
    exec(engine(), fmt::format("CREATE OR REPLACE TABLE {} ({})", name, ddl));
    auto loaded = append_rows(name, columns, rows);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(*loaded, rows.size());
  }
  Expected<std::uint64_t> append_rows(const std::string& name,
                                      std::span<const InferredColumn> columns,
                                      std::span<const Json> rows) {
    const auto request = request_for(name, rurezor::ingest::LoadMode::Append);
    return run_plan(
        engine(), request,
        json_rows_plan(request, {columns.begin(), columns.end()}, {rows.begin(), rows.end()}));
  }
  bool takes_bulk_road(const std::string& table, std::span<const InferredColumn> columns,
                       std::span<const Json> rows) {
    auto definition = engine().table_definition(table);
    EXPECT_TRUE(definition) << definition.error().display();
    return definition && JsonBatches::plan(*definition, columns, rows).has_value();
  }
  // Rows of either table missing from the other, counted with duplicates, and
  // compared by text as well so that -0.0 and 0.0 are told apart.
  std::int64_t differences(const std::string& a, const std::string& b) {
    auto rows = query(engine(), fmt::format("SELECT (SELECT count(*) FROM (SELECT * FROM {0} "
                                            "EXCEPT ALL SELECT * FROM {1})) + (SELECT count(*) "
                                            "FROM (SELECT * FROM {1} EXCEPT ALL SELECT * FROM "
                                            "{0})) AS n",
                                            a, b));
    return rows.empty() ? -1 : rows[0]["n"].get<std::int64_t>();
  }
};

TEST_F(JsonRoads, EveryKindOfColumnLandsAsItsInsertWould) {
  const std::string ddl =
      "b BOOL, s SMALLINT, i INT, g BIGINT, d DOUBLE, t TEXT, v VARCHAR, day DATE, ts TIMESTAMP";
  const std::vector<InferredColumn> columns = {
      {"b", "BOOL", true},   {"s", "SMALLINT", true}, {"i", "INT", true},
      {"g", "BIGINT", true}, {"d", "DOUBLE", true},   {"t", "TEXT", true},
      {"v", "TEXT", true},   {"day", "DATE", true},   {"ts", "TIMESTAMP", true}};
  std::vector<Json> rows = {
      Json::parse(R"({"b": true, "s": -32768, "i": 2147483647, "g": -9223372036854775807,
        "d": 0.1, "t": "it's \"quoted\", with commas,\nnewlines and ünïcödé", "v": "",
        "day": "2024-02-29", "ts": "2001-01-01T00:01:00"})"),
      Json::parse(R"({"b": false, "s": 32767, "i": -2147483648, "g": 9223372036854775807,
        "d": 12345, "t": {"k": [1, "x'y", null, 2.5]}, "v": [true, {}],
        "day": "0001-01-01", "ts": "1969-12-31 23:59:59.999999"})"),
      Json::parse(R"({"d": -1.5e-300, "t": true, "v": -42, "day": "9999-12-31",
        "ts": "2000-02-29T12:30:45.5"})"),
      Json::parse(R"({"d": 9007199254740992, "t": false, "v": 18446744073709551,
        "ts": "1900-03-01T00:00:00.000001"})"),
      Json::parse(R"({"b": null, "s": null, "i": null, "g": null, "d": null, "t": null})"),
      Json::parse(R"({})")};
  for (int k = 0; k < 3000; ++k)
    rows.push_back(Json{{"i", k}, {"d", k / 7.0}, {"t", fmt::format("row {}", k)}});
  insert_road("roads_insert", ddl, columns, rows);
  exec(engine(), fmt::format("CREATE OR REPLACE TABLE roads_bulk ({})", ddl));
  EXPECT_TRUE(takes_bulk_road("roads_bulk", columns, rows));
  load_road("roads_bulk", ddl, columns, rows);
  EXPECT_EQ(differences("roads_insert", "roads_bulk"), 0);
  // Doubles and timestamps by their text too: equality would hide a sign or
  // a microsecond's rounding.
  auto texts =
      query(engine(),
            "SELECT count(*) AS n FROM (SELECT d::TEXT, ts::TEXT, day::TEXT FROM "
            "roads_insert EXCEPT ALL SELECT d::TEXT, ts::TEXT, day::TEXT FROM roads_bulk)");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0]["n"], 0);
}

TEST_F(JsonRoads, ValuesTheEngineWouldConvertKeepTheInsertRoad) {
  struct Case {
    const char* type;
    const char* value;
  };
  // Each value lands in a column of that type only through the engine's own
  // conversion of its literal (or fails there with the engine's words).
  const Case cases[] = {
      {"BOOL", "1"},
      {"BOOL", "\"true\""},
      {"SMALLINT", "32768"},
      {"INT", "2147483648"},
      {"INT", "1.5"},
      {"INT", "true"},
      {"INT", "\"7\""},
      {"BIGINT", "9223372036854775808"},
      {"DOUBLE", "9007199254740993"},
      {"DOUBLE", "\"1.5\""},
      {"TEXT", "1.5"},
      {"TEXT", "1e300"},
      {"DATE", "\"2023-02-29\""},
      {"DATE", "\"2023-2-28\""},
      {"DATE", "\"0000-01-01\""},
      {"DATE", "\"2023-01-01T00:00:00\""},
      {"DATE", "20230101"},
      {"TIMESTAMP", "\"2001-01-01T24:00:00\""},
      {"TIMESTAMP", "\"2001-01-01T00:00:60\""},
      {"TIMESTAMP", "\"2001-01-01T00:00:00Z\""},
      {"TIMESTAMP", "\"2001-01-01T00:00:00+02:00\""},
      {"TIMESTAMP", "\"2001-01-01T00:00:00.1234567\""},
      {"TIMESTAMP", "\"2001-01-01\""},
      {"TIMESTAMPTZ", "\"2001-01-01T00:00:00\""},
      {"NUMERIC(38,0)", "12"},
      {"TIME", "\"10:00:00\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.type, c.value));
    exec(engine(), fmt::format("CREATE OR REPLACE TABLE roads_kept (a {}, b BIGINT)", c.type));
    const std::vector<InferredColumn> columns = {{"a", c.type, true}, {"b", "BIGINT", true}};
    const std::vector<Json> rows = {Json{{"a", nullptr}, {"b", 1}},
                                    Json::parse(fmt::format(R"({{"a": {}, "b": 2}})", c.value))};
    EXPECT_FALSE(takes_bulk_road("roads_kept", columns, rows));
  }
  // A null, or a missing key, for a NOT NULL column: the engine's own refusal.
  exec(engine(), "CREATE OR REPLACE TABLE roads_kept (a BIGINT NOT NULL)");
  const std::vector<InferredColumn> columns = {{"a", "BIGINT", false}};
  EXPECT_FALSE(takes_bulk_road("roads_kept", columns, std::vector<Json>{Json::object()}));
  EXPECT_TRUE(takes_bulk_road("roads_kept", columns, std::vector<Json>{Json{{"a", 1}}}));
  // A key that names no column of the table.
  EXPECT_FALSE(takes_bulk_road("roads_kept", std::vector<InferredColumn>{{"zz", "BIGINT", true}},
                               std::vector<Json>{Json{{"zz", 1}}}));
}

// A number kept as the text it was written with lands with those digits on
// either road: a TEXT column holds them as written, a DOUBLE the nearest
// double, a NUMERIC (whose values the engine reads, on the INSERT road)
// every digit.
TEST_F(JsonRoads, NumbersKeptAsTheirTextLandAsWritten) {
  const auto read = [](std::string_view text) {
    return *rurezor::schema::parse_json(text, {.keep_number_text = true});
  };
  const std::vector<Json> rows = {
      read(R"({"t": 123456789012345678901234567890, "d": 12345678901234567.89})"),
      read(R"({"t": 1.50, "d": 1e3})"), read(R"({"t": -0.000001234567890123456789, "d": 2.5})")};
  const std::vector<InferredColumn> columns = {{"t", "TEXT", true}, {"d", "DOUBLE", true}};
  insert_road("kept_insert", "t TEXT, d DOUBLE", columns, rows);
  exec(engine(), "CREATE OR REPLACE TABLE kept_bulk (t TEXT, d DOUBLE)");
  EXPECT_TRUE(takes_bulk_road("kept_bulk", columns, rows));
  load_road("kept_bulk", "t TEXT, d DOUBLE", columns, rows);
  EXPECT_EQ(differences("kept_insert", "kept_bulk"), 0);
  const auto texts = query(engine(), "SELECT t, d::TEXT AS d FROM kept_bulk");
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0]["t"], "123456789012345678901234567890");
  EXPECT_EQ(texts[1]["t"], "1.50");
  EXPECT_EQ(texts[2]["t"], "-0.000001234567890123456789");
  EXPECT_EQ(texts[1]["d"], "1000.0");

  const std::vector<InferredColumn> numeric = {{"n", "NUMERIC(38,0)", true}};
  const std::vector<Json> big = {read(R"({"n": 123456789012345678901234567890})")};
  exec(engine(), "CREATE OR REPLACE TABLE kept_numeric (n NUMERIC(38,0))");
  EXPECT_FALSE(takes_bulk_road("kept_numeric", numeric, big));
  load_road("kept_numeric", "n NUMERIC(38,0)", numeric, big);
  const auto digits = query(engine(), "SELECT n::TEXT AS n FROM kept_numeric");
  ASSERT_EQ(digits.size(), 1u);
  EXPECT_EQ(digits[0]["n"], "123456789012345678901234567890");
}

TEST_F(JsonRoads, AnAppendNamesItsColumnsWhateverTheirCaseAndLeavesTheOthersToDefaults) {
  exec(engine(),
       "CREATE OR REPLACE TABLE roads_append (Extra INT DEFAULT 7, Name TEXT, Id BIGINT)");
  const std::vector<InferredColumn> columns = {{"id", "BIGINT", true}, {"name", "TEXT", true}};
  const std::vector<Json> rows = {Json{{"id", 1}, {"name", "a"}}, Json{{"id", 2}}};
  EXPECT_TRUE(takes_bulk_road("roads_append", columns, rows));
  auto loaded = append_rows("roads_append", columns, rows);
  ASSERT_TRUE(loaded) << loaded.error().display();
  auto back = query(engine(), "SELECT * FROM roads_append ORDER BY Id");
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].dump(), R"({"Extra":7,"Name":"a","Id":1})");
  EXPECT_EQ(back[1].dump(), R"({"Extra":7,"Name":null,"Id":2})");
}

TEST(PlainIsoTimes, ReadOnlyTheCanonicalForms) {
  EXPECT_EQ(plain_iso_date("1970-01-01"), 0);
  EXPECT_EQ(plain_iso_date("2000-03-01"), 11017);
  EXPECT_EQ(plain_iso_date("1969-12-31"), -1);
  EXPECT_EQ(plain_iso_date("2000-02-29"), 11016);
  EXPECT_EQ(plain_iso_date("1900-02-29"), std::nullopt);
  EXPECT_EQ(plain_iso_date("2000-13-01"), std::nullopt);
  EXPECT_EQ(plain_iso_date("2000-01-00"), std::nullopt);
  EXPECT_EQ(plain_iso_date("2000-01-1"), std::nullopt);
  EXPECT_EQ(plain_iso_date("+200-01-01"), std::nullopt);
  EXPECT_EQ(plain_iso_timestamp("1970-01-01T00:00:01"), 1000000);
  EXPECT_EQ(plain_iso_timestamp("1970-01-01 00:00:00.25"), 250000);
  EXPECT_EQ(plain_iso_timestamp("1969-12-31T23:59:59.999999"), -1);
  EXPECT_EQ(plain_iso_timestamp("1970-01-01T00:00:00."), std::nullopt);
  EXPECT_EQ(plain_iso_timestamp("1970-01-01T00:00:00,5"), std::nullopt);
  EXPECT_EQ(plain_iso_timestamp("1970-01-01T0:00:00"), std::nullopt);
  EXPECT_EQ(plain_iso_timestamp("1970-01-01X00:00:00"), std::nullopt);
}

}  // namespace
