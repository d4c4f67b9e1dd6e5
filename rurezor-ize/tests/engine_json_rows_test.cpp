/*
 * Checks how wire rows from the engine become JSON: first by feeding hand-built row bytes to the
 * converters, then by running SQL through a live engine and comparing the dumped text. The
 * hand-built rows come from a small byte writer, so a test can also make rows that are cut short.
 * Comparing dumps rather than values pins down key order, number formatting and the naming of
 * repeated columns. The last tests cover refused statements and a table that is replaced while a
 * query on it starts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "answers/json_rows.hpp"
#include "engine_test_support.hpp"

namespace {

using namespace rurezor::engine;
using orvandb::core::types::SqlType;
using rurezor::engine::testing::EngineSuite;
using rurezor::engine::testing::exec;
using rurezor::engine::testing::query;
using Kind = SqlType::Kind;

// A DataRow body: per field a big-endian length (-1 = NULL) and its bytes.
class RowBytes {
 public:
  // Writes the payload size high byte first, then the payload. An 8-byte integer is thus preceded
  // by 00 00 00 08. Returning the object lets a row be chained field by field.
  RowBytes& field(std::vector<unsigned char> payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    for (int shift : {24, 16, 8, 0}) bytes_.push_back(static_cast<std::byte>((n >> shift) & 0xFF));
    for (auto b : payload) bytes_.push_back(static_cast<std::byte>(b));
    return *this;
  }
  // Four 0xFF bytes are the 32-bit form of -1, the NULL length, and no payload follows them.
  RowBytes& null() {
    for (int i = 0; i < 4; ++i) bytes_.push_back(std::byte{0xFF});
    return *this;
  }
  // Appends bytes with no length in front, so a test can write a length that disagrees with the
  // data behind it.
  RowBytes& raw(std::vector<unsigned char> b) {
    for (auto x : b) bytes_.push_back(static_cast<std::byte>(x));
    return *this;
  }
  // The span points into this object's buffer: it must not outlive the row, and appending another
  // field can invalidate it.
  std::span<const std::byte> span() const { return bytes_; }

 private:
  std::vector<std::byte> bytes_;
};

// Copies the value's bytes in host order, which is little-endian only on a little-endian machine.
// The payloads use this order while the field lengths are big-endian.
template <class T>
std::vector<unsigned char> le(T v) {
  std::vector<unsigned char> out(sizeof v);
  std::memcpy(out.data(), &v, sizeof v);
  return out;
}

// Puts each payload into a one-field row, so that the cell goes through the same length parsing as
// a real row before it is converted.
TEST(CellJson, WireRulesPerType) {
  struct Case {
    const char* name;
    SqlType type;
    std::vector<unsigned char> payload;
    const char* json;
  };
  // Payloads that don't fit their type give null instead of an error. BigInt takes narrower
  // integers, but Int refuses 8 bytes. A numeric travels as an unscaled integer: 1250 at scale 2
  // is 12.5, and 42 at scale 0 still prints as 42.0. Dates count days, with 2451545 being
  // 2000-01-01, so 8825 days more is 2024-02-29. Timestamps count microseconds from the same
  // origin, and the fraction is printed when it isn't zero.
  const Case cases[] = {
      {"bool t", SqlType(Kind::Bool), {'t'}, "true"},
      {"bool 0", SqlType(Kind::Bool), {0}, "false"},
      {"bool F", SqlType(Kind::Bool), {'F'}, "false"},
      {"bool other byte", SqlType(Kind::Bool), {'x'}, "null"},
      {"bigint from 4 bytes", SqlType(Kind::BigInt), le<std::int32_t>(-7), "-7"},
      {"bigint from 2 bytes", SqlType(Kind::BigInt), le<std::int16_t>(5), "5"},
      {"integer wrong width", SqlType(Kind::Int), le<std::int64_t>(5), "null"},
      {"smallint", SqlType(Kind::SmallInt), le<std::int16_t>(-2), "-2"},
      {"real widened", SqlType(Kind::Real), le<float>(0.1f), "0.10000000149011612"},
      {"double nan", SqlType(Kind::Double), le<double>(std::nan("")), "null"},
      {"double infinity", SqlType(Kind::Double), le<double>(-HUGE_VAL), "null"},
      {"numeric 12.50", SqlType::numeric_unchecked(10, 2), le<std::int64_t>(1250), "12.5"},
      {"numeric 42 is a float", SqlType::numeric_unchecked(10, 0), le<std::int64_t>(42), "42.0"},
      {"numeric wrong width", SqlType::numeric_unchecked(10, 0), le<std::int32_t>(42), "null"},
      {"date", SqlType(Kind::Date), le<std::uint32_t>(2451545 + 8825), "\"2024-02-29\""},
      {"date out of range", SqlType(Kind::Date), le<std::uint32_t>(10), "null"},
      {"timestamp whole seconds", SqlType(Kind::Timestamp),
       le<std::int64_t>(211813488000000000LL + (8825LL * 86400 + 13 * 3600 + 5 * 60) * 1000000),
       "\"2024-02-29 13:05:00\""},
      {"timestamp micros", SqlType(Kind::Timestamp),
       le<std::int64_t>(211813488000000000LL + (8825LL * 86400 + 13 * 3600 + 5 * 60) * 1000000 +
                        123),
       "\"2024-02-29 13:05:00.000123\""},
      {"timestamptz", SqlType(Kind::TimestampTz), le<std::int64_t>(211813488000000000LL),
       "\"2000-01-01 00:00:00+00:00\""},
      {"json stays a string", SqlType(Kind::Json), {'{', '}'}, "\"{}\""},
      {"text invalid utf-8", SqlType(Kind::Text), {0xC3, 0x28}, "null"},
      {"bytea as text", SqlType(Kind::Bytea), {'\\', 'x'}, "\"\\\\x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RowBytes row;
    row.field(c.payload);
    const auto cell = orvandb::core::types::cell_at(row.span(), 1, 0);
    EXPECT_EQ(cell_json(c.type, cell).dump(), c.json);
  }
}

TEST(RowObjectBuilder, RepeatedNamesEachKeepTheirColumn) {
  // The middle number is the column's place in the row. The second "a" must become a_1 and still
  // read column 2, so renaming may not disturb the positions.
  RowObjectBuilder builder({{"a", 0, SqlType(Kind::BigInt)},
                            {"b", 1, SqlType(Kind::BigInt)},
                            {"a", 2, SqlType(Kind::BigInt)}});
  RowBytes row;
  row.field(le<std::int64_t>(1)).field(le<std::int64_t>(2)).field(le<std::int64_t>(3));
  EXPECT_EQ(builder.build(row.span(), 3).dump(), R"({"a":1,"b":2,"a_1":3})");
}

// Names are compared without regard to ASCII case but keep their own spelling. For x, x, X, x_1
// the second x takes x_1; X finds _1 taken and becomes X_2; the incoming x_1 is by then a repeat
// itself and becomes x_1_1. Names are settled from left to right, so a later x_1 doesn't reserve
// its name in advance.
TEST(ResultColumnNames, RepeatsGetTheFirstFreeNumber) {
  struct Case {
    std::vector<std::string> in, out;
  };
  const std::vector<Case> cases = {
      {{"a", "b"}, {"a", "b"}},
      {{"x", "x", "x"}, {"x", "x_1", "x_2"}},
      {{"x", "x", "X", "x_1"}, {"x", "x_1", "X_2", "x_1_1"}},
      {{"x_1", "x", "x"}, {"x_1", "x", "x_2"}},
      {{"A", "a"}, {"A", "a_1"}},
      {{"", ""}, {"", "_1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(result_column_names(c.in), c.out);
}

// A field whose length can't be honoured is null, and so is the one after it, since its start can
// no longer be found. The first field, read before the damage, keeps its value.
TEST(RowObjectBuilder, MissingAndTruncatedFieldsAreNull) {
  RowObjectBuilder builder({{"a", 0, SqlType(Kind::BigInt)},
                            {"b", 1, SqlType(Kind::Text)},
                            {"c", 2, SqlType(Kind::Text)}});
  RowBytes row;
  row.field(le<std::int64_t>(9)).raw({0, 0, 0, 9, 'x'});  // second payload runs past the row
  EXPECT_EQ(builder.build(row.span(), 3).dump(), R"({"a":9,"b":null,"c":null})");
  RowBytes short_row;
  short_row.null();
  // The row is said to have one field while the builder expects three; the two absent columns
  // still appear as null keys.
  EXPECT_EQ(builder.build(short_row.span(), 1).dump(), R"({"a":null,"b":null,"c":null})");
}

// Field 1 is NULL, field 2 holds a byte that can't occur in UTF-8, and field 3 lies past the end
// of the row. The three give the same empty result.
TEST(CellText, TextOfAWireField) {
  RowBytes row;
  row.field({'h', 'i'}).null().field({0xFF});
  EXPECT_EQ(cell_text(row.span(), 3, 0), "hi");
  EXPECT_EQ(cell_text(row.span(), 3, 1), std::nullopt);
  EXPECT_EQ(cell_text(row.span(), 3, 2), std::nullopt);
  EXPECT_EQ(cell_text(row.span(), 3, 3), std::nullopt);
}

TEST(ColumnConverters, DefaultsForMissingOrMistypedKeys) {
  // The output renames type_name to type and drops ordinal. The second row has neither name,
  // type_name nor nullable, so it shows the defaults: null, null and true.
  Rows rows{Json::parse(R"({"name": "x", "type_name": "int8", "nullable": false, "ordinal": 1})"),
            Json::parse(R"({"ordinal": 2})")};
  EXPECT_EQ(
      column_rows_to_json(std::move(rows)).dump(),
      R"([{"name":"x","type":"int8","nullable":false},{"name":null,"type":null,"nullable":true}])");
}

class JsonRowsAgainstEngine : public EngineSuite {};

TEST_F(JsonRowsAgainstEngine, EveryTypeFromTheEngine) {
  auto rows = query(
      engine(),
      "SELECT 1 AS a, 2 AS a, CAST(12.50 AS NUMERIC(10,2)) AS n, CAST(42 AS NUMERIC(10,0)) AS n0, "
      "CAST(0.1 AS REAL) AS r, CAST('NaN' AS DOUBLE PRECISION) AS nan, "
      "CAST('Infinity' AS DOUBLE PRECISION) AS inf, CAST('2024-02-29' AS DATE) AS d, "
      "CAST('2024-02-29 13:05:00.000123' AS TIMESTAMP) AS ts, "
      "CAST('2024-02-29 13:05:00+00' AS TIMESTAMPTZ) AS tz, true AS b, NULL AS z, 'x' AS t");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(
      rows[0].dump(),
      R"({"a":1,"a_1":2,"n":12.5,"n0":42.0,"r":0.10000000149011612,"nan":null,"inf":null,)"
      R"("d":"2024-02-29","ts":"2024-02-29 13:05:00.000123","tz":"2024-02-29 13:05:00+00:00",)"
      R"("b":true,"z":null,"t":"x"})");
}

TEST_F(JsonRowsAgainstEngine, NoRowsIsAnEmptyList) {
  auto rows = engine().query_json("SELECT 1 AS a WHERE false");
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_TRUE(rows->empty());
}

TEST_F(JsonRowsAgainstEngine, KeyOrderFollowsTheSelectList) {
  // The columns are deliberately not in alphabetical order, so a JSON object that sorted its keys
  // would fail the comparison.
  exec(engine(), "CREATE TABLE order_t (z BIGINT, a TEXT, m DOUBLE)");
  exec(engine(), "INSERT INTO order_t VALUES (1, 'q', 1.5)");
  auto rows = query(engine(), "SELECT * FROM order_t");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].dump(), R"({"z":1,"a":"q","m":1.5})");
}

TEST_F(JsonRowsAgainstEngine, ManyRowsAcrossChunks) {
  auto rows = query(engine(), "SELECT i FROM range(0, 150000) t(i)");
  ASSERT_EQ(rows.size(), 150000u);
  // The upper bound of range is excluded, so the last of 150000 rows holds 149999. Checking it
  // shows that the tail arrived in place as well as the count.
  EXPECT_EQ(rows.back()["i"].get<std::int64_t>(), 149999);
}

TEST_F(JsonRowsAgainstEngine, RefusedStatementIsAnError) {
  auto rows = engine().query_json("SELECT * FROM no_such_table_here");
  ASSERT_FALSE(rows);
  EXPECT_NE(rows.error().message.find("does not exist"), std::string::npos)
      << rows.error().display();
}

TEST_F(JsonRowsAgainstEngine, SeveralStatementsInOneTextAreRefused) {
  exec(engine(), "CREATE TABLE multi_t (a BIGINT)");
  auto rows = engine().query_json("SELECT 1 AS one; DROP TABLE multi_t");
  ASSERT_FALSE(rows);
  EXPECT_NE(rows.error().message.find("0A000"), std::string::npos) << rows.error().display();
  // An error alone wouldn't show that nothing ran; the table still being there proves that the
  // DROP was not carried out.
  EXPECT_TRUE(engine().table_exists_in(std::nullopt, "multi_t").value());
}

// Another connection replaces the table while the query is still being
// prepared (binding its long constant list takes a while): the engine refuses
// the statement it described, and the query is run again on the new table.
// The replacement comes at several moments, so some land in that window on
// any machine; whenever it comes, the answer is one table's, never an error.
TEST_F(JsonRowsAgainstEngine, AQueryWhoseTableChangesAsItStartsIsRunAgain) {
  auto endpoint = engine().endpoint();
  ASSERT_TRUE(endpoint) << endpoint.error().display();
  // A second connection to the same server and database file, so its replacement is seen by the
  // engine's own queries. The file already exists, hence DoNotCreate.
  auto other = orvandb::Connection::connect(*endpoint, engine().scratch_path(),
                                            orvandb::CreateMode::DoNotCreate);
  ASSERT_TRUE(other) << other.error().display();
  std::string sql = "SELECT *, 1 NOT IN (";
  // Builds the constants -1 to -50000. The value 1 is not among them, so k is true whichever table
  // answers.
  for (int v = 1; v <= 50000; ++v) sql += (v > 1 ? ", -" : "-") + std::to_string(v);
  sql += ") AS k FROM remade_t";
  for (const int after_ms : {100, 150, 200}) {
    SCOPED_TRACE(after_ms);
    // Puts the one-column table back before each round, since the previous round left the
    // two-column one.
    exec(engine(), "CREATE OR REPLACE TABLE remade_t AS SELECT 1 AS x");
    std::thread remake([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
      auto done =
          other->execute_command("CREATE OR REPLACE TABLE remade_t AS SELECT 'two' AS x, 2 AS y");
      EXPECT_TRUE(done) << done.error().display();
    });
    auto rows = engine().query_json(sql);
    // Joined before the first ASSERT below: a failing ASSERT returns from the test, and destroying
    // a thread that is still joinable ends the process. The thread also uses locals by reference.
    remake.join();
    ASSERT_TRUE(rows) << rows.error().display();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0]["k"], true);
    // Column y exists in the new table alone, so it tells which table answered. The value of x
    // must then belong to the same table: "two" beside y, or 1 without it.
    if ((*rows)[0].contains("y")) {
      EXPECT_EQ((*rows)[0]["x"], "two");
      EXPECT_EQ((*rows)[0]["y"], 2);
    } else {
      EXPECT_EQ((*rows)[0]["x"], 1);
    }
  }
}

}  // namespace
