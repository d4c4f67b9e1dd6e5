// Result cells as the engine's values reach the wire: payload bytes of the
// binary format at the limits of each type, and the text forms psql shows.

#include <duckdb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "encode/column_plan.hpp"
#include "encode/pg_values.hpp"
#include "encode/row_encoder.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace orvand;
using orvand::testing::data_row_cells;

// Tests the encoder without a server. One DuckDB database and connection, opened before the first
// test, serve the whole suite. A query's column types become column plans, a row encoder turns the
// fetched chunks into DataRow messages in a buffer, and the messages are split into cells again
// for comparison. The remaining tests check what a plan says about a type, compare the two
// encoding paths byte for byte, or call the epoch conversions directly.
class Engine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A null path opens an in-memory database, so nothing is left on disk.
    ASSERT_EQ(duckdb_open(nullptr, &db_), DuckDBSuccess);
    ASSERT_EQ(duckdb_connect(db_, &conn_), DuckDBSuccess);
    duckdb_result r;
    // Text of a TIMESTAMPTZ depends on the session's time zone, so it is pinned for the +00
    // results. The result must be destroyed even though it is not read.
    duckdb_query(conn_, "SET TimeZone = 'UTC'", &r);
    duckdb_destroy_result(&r);
  }
  static void TearDownTestSuite() {
    // The connection is closed before the database it belongs to.
    duckdb_disconnect(&conn_);
    duckdb_close(&db_);
  }

  struct Encoded {
    std::vector<encode::ColumnPlan> plans;
    std::vector<std::vector<std::optional<std::string>>> rows;
  };

  // Runs `sql` and encodes every row in `format`.
  static Encoded run(const std::string& sql, std::int16_t format) {
    Encoded e;
    duckdb_result r;
    EXPECT_EQ(duckdb_query(conn_, sql.c_str(), &r), DuckDBSuccess) << duckdb_result_error(&r);
    idx_t ncols = duckdb_column_count(&r);
    for (idx_t i = 0; i < ncols; ++i) {
      duckdb_logical_type t = duckdb_column_logical_type(&r, i);
      e.plans.push_back(encode::plan_column(t, duckdb_column_name(&r, i)));
      // The caller owns the type handle and frees it as soon as the plan is made, so a plan must
      // not refer to it later.
      duckdb_destroy_logical_type(&t);
    }
    encode::RowEncoder enc(e.plans, std::vector<std::int16_t>(ncols, format));
    wire::OutBuffer out;
    // A null chunk marks the end of the result. Each chunk belongs to the caller, and its rows are
    // appended to the one buffer.
    while (duckdb_data_chunk chunk = duckdb_fetch_chunk(r)) {
      auto ok = enc.encode(chunk, 0, duckdb_data_chunk_get_size(chunk), out);
      EXPECT_TRUE(ok.has_value());
      duckdb_destroy_data_chunk(&chunk);
    }
    duckdb_destroy_result(&r);
    std::string bytes(out.data(), out.size());
    std::size_t at = 0;
    // Walks the messages by their lengths. The length counts its own four bytes but not the tag,
    // so the body is len - 4 bytes from at + 5, and the next message starts at at + 1 + len. A row
    // with a single four-byte cell has length 14 and takes 15 bytes.
    while (at < bytes.size()) {
      EXPECT_EQ(bytes[at], 'D');
      std::uint32_t len = orvand::testing::get32(bytes, at + 1);
      e.rows.push_back(data_row_cells(bytes.substr(at + 5, len - 4)));
      at += 1 + len;
    }
    return e;
  }

  inline static duckdb_database db_ = nullptr;
  inline static duckdb_connection conn_ = nullptr;
};

// Copies the value's bytes as they lie in memory, so the result is little-endian only on a
// little-endian host.
template <class T>
std::string le(T v) {
  std::string s(sizeof(T), '\0');
  std::memcpy(s.data(), &v, sizeof(T));
  return s;
}

// Low half first, with the sign carried by the high half: -15000 is the low word 2^64 - 15000 and
// a high word of -1.
std::string i128(std::uint64_t low, std::int64_t high) {
  return le(low) + le(high);
}

struct BinaryCase {
  const char* sql;
  std::uint32_t oid;
  // A size of -1 marks a type of variable length, as in PostgreSQL's row description.
  std::int16_t size;
  // It is -1 for types without a modifier. For numerics it is (precision << 16) + scale + 4, so
  // DECIMAL(4,1) gives 262144 + 1 + 4 = 262149.
  std::int32_t typmod;
  // An empty optional expects a NULL cell, which is also how values without a wire form arrive.
  std::optional<std::string> payload;
};

TEST_F(Engine, BinaryCellsAtTheLimits) {
  // PostgreSQL has no unsigned integers, so these widen: UTINYINT to int2, USMALLINT to int4,
  // UINTEGER to int8 and UBIGINT to numeric. Decimals travel as unscaled integers, 42.0 as 420, in
  // 8 bytes up to precision 18 and in 16 at 38. Dates are Julian day numbers and timestamps Julian
  // microseconds; dates outside the years 0000 to 9999, and infinities, become NULL.
  const BinaryCase kCases[] = {
      {"SELECT true", 16, 1, -1, std::string(1, '\1')},
      {"SELECT (-128)::TINYINT", 21, 2, -1, le<std::int16_t>(-128)},
      {"SELECT 255::UTINYINT", 21, 2, -1, le<std::int16_t>(255)},
      {"SELECT (-32768)::SMALLINT", 21, 2, -1, le<std::int16_t>(-32768)},
      {"SELECT 65535::USMALLINT", 23, 4, -1, le<std::int32_t>(65535)},
      {"SELECT (-2147483648)::INTEGER", 23, 4, -1, le<std::int32_t>(-2147483647 - 1)},
      {"SELECT 4294967295::UINTEGER", 20, 8, -1, le<std::int64_t>(4294967295LL)},
      {"SELECT 9223372036854775807::BIGINT", 20, 8, -1, le<std::int64_t>(9223372036854775807LL)},
      {"SELECT count(*) FROM range(3)", 20, 8, -1, le<std::int64_t>(3)},
      {"SELECT 18446744073709551615::UBIGINT", 1700, -1, (20 << 16) + 4, i128(~0ULL, 0)},
      {"SELECT 170141183460469231731687303715884105727::HUGEINT", 1700, -1, (38 << 16) + 4,
       i128(~0ULL, 0x7FFFFFFFFFFFFFFFLL)},
      {"SELECT (-170141183460469231731687303715884105727)::HUGEINT - 1", 1700, -1, (38 << 16) + 4,
       i128(0, static_cast<std::int64_t>(0x8000000000000000ULL))},
      {"SELECT 42.0::DECIMAL(4,1)", 1700, -1, (4 << 16) + 1 + 4, le<std::int64_t>(420)},
      {"SELECT (-999.9)::DECIMAL(4,1)", 1700, -1, (4 << 16) + 1 + 4, le<std::int64_t>(-9999)},
      {"SELECT 123456789012345.678::DECIMAL(18,3)", 1700, -1, (18 << 16) + 3 + 4,
       le<std::int64_t>(123456789012345678LL)},
      {"SELECT (-1.5)::DECIMAL(38,4)", 1700, -1, (38 << 16) + 4 + 4,
       i128(static_cast<std::uint64_t>(-15000LL), -1)},
      {"SELECT 1.5::FLOAT", 700, 4, -1, le<float>(1.5f)},
      {"SELECT 2.25::DOUBLE", 701, 8, -1, le<double>(2.25)},
      {"SELECT DATE '1970-01-01'", 1082, 4, -1, le<std::int32_t>(2440588)},
      {"SELECT DATE '2000-01-01'", 1082, 4, -1, le<std::int32_t>(2451545)},
      {"SELECT DATE '0000-01-01'", 1082, 4, -1, le<std::int32_t>(1721060)},
      {"SELECT DATE '9999-12-31'", 1082, 4, -1, le<std::int32_t>(5373484)},
      {"SELECT DATE '-0001-12-31'", 1082, 4, -1, std::nullopt},
      {"SELECT DATE '10000-01-01'", 1082, 4, -1, std::nullopt},
      {"SELECT 'infinity'::DATE", 1082, 4, -1, std::nullopt},
      {"SELECT '-infinity'::DATE", 1082, 4, -1, std::nullopt},
      {"SELECT TIMESTAMP '2000-01-01 00:00:00'", 1114, 8, -1,
       le<std::int64_t>(211813488000000000LL)},
      {"SELECT 'infinity'::TIMESTAMP", 1114, 8, -1, std::nullopt},
      {"SELECT '-infinity'::TIMESTAMP", 1114, 8, -1, std::nullopt},
      {"SELECT '1969-12-31 23:59:59.999999999'::TIMESTAMP_NS", 1114, 8, -1,
       le<std::int64_t>(210866803200000000LL - 1)},
      {"SELECT '1970-01-01 00:00:01'::TIMESTAMP_S", 1114, 8, -1,
       le<std::int64_t>(210866803200000000LL + 1000000)},
      {"SELECT '1970-01-01 00:00:00.002'::TIMESTAMP_MS", 1114, 8, -1,
       le<std::int64_t>(210866803200000000LL + 2000)},
      {"SELECT TIMESTAMPTZ '2000-01-01 01:00:00+01'", 1184, 8, -1,
       le<std::int64_t>(211813488000000000LL)},
      {"SELECT 'héllo'", 25, -1, -1, std::string("h\xC3\xA9llo")},
      {"SELECT '{\"a\":1}'::JSON", 114, -1, -1, std::string("{\"a\":1}")},
      {"SELECT '\\x00\\xFF'::BLOB", 17, -1, -1, std::string("\\x00ff")},
      {"SELECT TIME '01:02:03.000001'", 1083, 8, -1, std::string("01:02:03.000001")},
      {"SELECT TIME '00:00:00'", 1083, 8, -1, std::string("00:00:00")},
      {"SELECT NULL::INTEGER", 23, 4, -1, std::nullopt},
      {"SELECT NULL", 23, 4, -1, std::nullopt},  // a bare NULL is typed INTEGER
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sql);
    auto e = run(c.sql, 2);
    ASSERT_EQ(e.plans.size(), 1u);
    EXPECT_EQ(e.plans[0].oid, c.oid);
    EXPECT_EQ(e.plans[0].size, c.size);
    EXPECT_EQ(e.plans[0].typmod, c.typmod);
    ASSERT_EQ(e.rows.size(), 1u);
    EXPECT_EQ(e.rows[0][0], c.payload);
  }
}

TEST_F(Engine, WideStringsAndManyRowsKeepTheirFraming) {
  // Lengths from 0 to 299 need more than one byte of the length field, and 5000 rows exceed
  // DuckDB's usual chunk of 2048, so the framing must hold across chunks.
  auto e = run("SELECT i, repeat('x', i % 300) AS s, NULL::INT AS n FROM range(5000) t(i)", 2);
  ASSERT_EQ(e.rows.size(), 5000u);
  // Samples six rows, 0 to 4985. The step shares no factor with 300, so the string lengths vary as
  // well.
  for (std::size_t i = 0; i < e.rows.size(); i += 997) {
    EXPECT_EQ(e.rows[i][0], le<std::int64_t>(static_cast<std::int64_t>(i)));
    EXPECT_EQ(e.rows[i][1], std::string(i % 300, 'x'));
    EXPECT_EQ(e.rows[i][2], std::nullopt);
  }
}

TEST_F(Engine, CompositeTypesAskForTheirText) {
  // Besides the nested types, the list holds two scalars, UUID and UHUGEINT, that must be flagged
  // the same way.
  for (const char* sql : {"SELECT [1, 2]", "SELECT {'a': 1}", "SELECT MAP {'k': 1}",
                          "SELECT uuid()", "SELECT 1::UHUGEINT"}) {
    SCOPED_TRACE(sql);
    duckdb_result r;
    ASSERT_EQ(duckdb_query(conn_, sql, &r), DuckDBSuccess);
    duckdb_logical_type t = duckdb_column_logical_type(&r, 0);
    // Planning needs the column's type and name alone, so no chunk is fetched.
    auto plan = encode::plan_column(t, "c");
    duckdb_destroy_logical_type(&t);
    duckdb_destroy_result(&r);
    EXPECT_TRUE(plan.cast_to_text);
  }
}

struct TextCase {
  const char* sql;
  const char* text;
};

TEST_F(Engine, TextFormsAsPsqlShowsThem) {
  // Decimals keep their full scale, so 12345.67 at scale 4 ends in 6700, while fractions of a
  // second drop trailing zeros. Nanoseconds are cut towards the earlier microsecond. Infinite
  // dates, which are NULL in format 2, have a text here. In intervals a positive time after
  // negative days needs its plus sign.
  const TextCase kCases[] = {
      {"SELECT true", "t"},
      {"SELECT false", "f"},
      {"SELECT (-5)::TINYINT", "-5"},
      {"SELECT 0.1::DOUBLE", "0.1"},
      {"SELECT 1e300::DOUBLE", "1e+300"},
      {"SELECT 'nan'::DOUBLE", "NaN"},
      {"SELECT '-inf'::DOUBLE", "-Infinity"},
      {"SELECT (-0.005)::DECIMAL(10,3)", "-0.005"},
      {"SELECT 12345.67::DECIMAL(38,4)", "12345.6700"},
      {"SELECT 170141183460469231731687303715884105727::HUGEINT",
       "170141183460469231731687303715884105727"},
      {"SELECT 18446744073709551615::UBIGINT", "18446744073709551615"},
      {"SELECT DATE '0000-01-01'", "0000-01-01"},
      {"SELECT DATE '9999-12-31'", "9999-12-31"},
      {"SELECT 'infinity'::DATE", "infinity"},
      {"SELECT TIMESTAMP '1999-12-31 23:59:59.999999'", "1999-12-31 23:59:59.999999"},
      {"SELECT TIMESTAMP '2024-01-02 03:04:05.5'", "2024-01-02 03:04:05.5"},
      {"SELECT '1969-12-31 23:59:59.999999999'::TIMESTAMP_NS", "1969-12-31 23:59:59.999999"},
      {"SELECT TIMESTAMPTZ '2024-01-02 03:04:05+00'", "2024-01-02 03:04:05+00"},
      {"SELECT '\\xAB'::BLOB", "\\xab"},
      {"SELECT INTERVAL '14 months 3 days'", "1 year 2 mons 3 days"},
      {"SELECT INTERVAL '-1 day 2 hours'", "-1 days +02:00:00"},
      {"SELECT INTERVAL '-1.5 seconds'", "-00:00:01.5"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sql);
    auto e = run(c.sql, 0);
    ASSERT_EQ(e.rows.size(), 1u);
    // Wrapping the expected text compares contents and not pointers, and makes a NULL cell fail.
    EXPECT_EQ(e.rows[0][0], std::optional<std::string>(c.text));
  }
}

// Format 2 keeps the engine's own interval text, which the system's client
// shows as it is: every interval writes as the engine casts it.
TEST_F(Engine, IntervalsInFormatTwoAreTheEnginesText) {
  // The engine's own cast in the second column supplies the expected text. The generated rows mix
  // positive, zero and negative months, days and times. The fixed ones reach the limits: 178956970
  // years 7 months is 2147483647 months, the largest 32-bit count, and its negative counterpart is
  // the smallest.
  const char* kSql =
      "SELECT v, CAST(v AS VARCHAR) FROM (SELECT to_months(CAST(i % 41 - 20 AS INTEGER) * "
      "CAST(i % 7 AS INTEGER)) + to_days(CAST(i % 13 - 6 AS INTEGER)) + "
      "to_microseconds(CAST(i AS BIGINT) * 7919 * (i % 3 - 1) * (i % 1001)) AS v FROM range(4000) "
      "t(i) UNION ALL SELECT INTERVAL '0 seconds' UNION ALL SELECT INTERVAL '-2562047788 hours' "
      "UNION ALL SELECT INTERVAL '178956970 years 7 months' UNION ALL SELECT INTERVAL "
      "'-178956970 years -8 months -2147483648 days -2562047788 hours' UNION ALL SELECT "
      "INTERVAL '-1 year -1 day' UNION ALL SELECT INTERVAL '1 year 1 month 1 day 1 second')";
  auto e = run(kSql, 2);
  ASSERT_EQ(e.plans[0].oid, 1186u);
  // 4000 generated rows and the six fixed ones.
  ASSERT_EQ(e.rows.size(), 4006u);
  for (const auto& row : e.rows) EXPECT_EQ(row[0], row[1]);
}

// PostgreSQL's binary format (1): network order, bytea as its bytes, and
// only for the types PostgreSQL gives so.
TEST_F(Engine, PostgresBinaryCells) {
  // Reversing suits a single number only, so the boolean, text and blob cases give their bytes
  // directly. For -2 as int2, FE FF becomes FF FE.
  const auto be = [](std::string s) {
    std::reverse(s.begin(), s.end());
    return s;
  };
  // The blob differs from format 2: here the cell is the two raw bytes, there it was the hex text
  // \x00ff.
  const BinaryCase kCases[] = {
      {"SELECT true", 16, 1, -1, std::string(1, '\1')},
      {"SELECT (-2)::SMALLINT", 21, 2, -1, be(le<std::int16_t>(-2))},
      {"SELECT 200::UTINYINT", 21, 2, -1, be(le<std::int16_t>(200))},
      {"SELECT 65535::USMALLINT", 23, 4, -1, be(le<std::int32_t>(65535))},
      {"SELECT (-3)::INTEGER", 23, 4, -1, be(le<std::int32_t>(-3))},
      {"SELECT 4294967295::UINTEGER", 20, 8, -1, be(le<std::int64_t>(4294967295LL))},
      {"SELECT 9223372036854775807::BIGINT", 20, 8, -1, be(le<std::int64_t>(INT64_MAX))},
      {"SELECT (-1.5)::FLOAT", 700, 4, -1, be(le<float>(-1.5f))},
      {"SELECT 2.25::DOUBLE", 701, 8, -1, be(le<double>(2.25))},
      {"SELECT 'héllo'", 25, -1, -1, std::string("h\xC3\xA9llo")},
      {"SELECT '\\x00\\xFF'::BLOB", 17, -1, -1, std::string("\0\xFF", 2)},
      {"SELECT NULL::INTEGER", 23, 4, -1, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sql);
    auto e = run(c.sql, 1);
    ASSERT_EQ(e.plans.size(), 1u);
    EXPECT_EQ(e.plans[0].oid, c.oid);
    EXPECT_TRUE(encode::pg_binary_supported(e.plans[0]));
    ASSERT_EQ(e.rows.size(), 1u);
    EXPECT_EQ(e.rows[0][0], c.payload);
  }
  // These types all have a plan, and dates, decimals and timestamps do have format 2 cells, yet
  // each must be reported as unsupported in format 1.
  for (const char* sql : {"SELECT DATE '2024-01-01'", "SELECT 1.5::DECIMAL(4,1)",
                          "SELECT INTERVAL 1 DAY", "SELECT TIMESTAMP '2024-01-01'",
                          "SELECT TIME '01:02:03'", "SELECT '{}'::JSON", "SELECT 1::HUGEINT"}) {
    SCOPED_TRACE(sql);
    duckdb_result r;
    ASSERT_EQ(duckdb_query(conn_, sql, &r), DuckDBSuccess);
    duckdb_logical_type t = duckdb_column_logical_type(&r, 0);
    EXPECT_FALSE(encode::pg_binary_supported(encode::plan_column(t, "c")));
    duckdb_destroy_logical_type(&t);
    duckdb_destroy_result(&r);
  }
}

TEST(PgValues, EpochConversions) {
  // Day 0 is 1970-01-01, and the conversion adds 2440588. Hence -719528 gives 1721060, the first
  // day with a wire form, and one day earlier gives none.
  EXPECT_EQ(encode::julian_day(0), 2440588);
  EXPECT_EQ(encode::julian_day(-719528), 1721060);  // 0000-01-01
  EXPECT_EQ(encode::julian_day(-719529), std::nullopt);
  // Division rounds down, not towards zero: -1 ns must become -1 microsecond, since truncation
  // would give 0 and move the instant into 1970. Likewise -1001 gives -2.
  EXPECT_EQ(encode::unix_micros(-1, encode::TimeUnit::Nanos), -1);
  EXPECT_EQ(encode::unix_micros(-1000, encode::TimeUnit::Nanos), -1);
  EXPECT_EQ(encode::unix_micros(-1001, encode::TimeUnit::Nanos), -2);
  // About 9.2e15 seconds times a million does not fit in 64 bits, so the result is empty instead
  // of wrapped.
  EXPECT_EQ(encode::unix_micros(INT64_MAX / 1000, encode::TimeUnit::Seconds), std::nullopt);
  // Here the addition of the Julian offset, not a multiplication, would overflow.
  EXPECT_EQ(encode::julian_micros(INT64_MAX - 5), std::nullopt);
}

}  // namespace

namespace {

// The column-at-a-time way and the cell-by-cell way give the same bytes,
// NULLs, values without a wire form and partial chunks included.
TEST_F(Engine, ColumnsAtATimeGiveTheBytesOfCellByCell) {
  // NULLs recur at different intervals (3, 4, 5, 7 and 13), so columns rarely agree on which rows
  // are empty, and one column is entirely NULL. Infinite dates and timestamps are not NULL in the
  // engine but have no wire form. The four decimal precisions make DuckDB store them in 16, 32, 64
  // and 128 bits.
  const char* kSql =
      "SELECT CASE WHEN i % 7 = 0 THEN NULL ELSE i % 2 = 0 END AS b, "
      "CAST(i % 100 - 50 AS TINYINT) AS t, CAST(i % 200 AS UTINYINT) AS ut, "
      "CAST(i - 2500 AS SMALLINT) AS s, CAST(i AS USMALLINT) AS us, CAST(i * 3 AS INTEGER) AS n, "
      "CAST(i AS UINTEGER) AS un, CASE WHEN i % 5 = 0 THEN NULL ELSE i * 1000003 END AS big, "
      "CAST(i AS UBIGINT) * 4000000000 AS ubig, CAST(i AS HUGEINT) * -99999999999 AS huge, "
      "CAST(i AS FLOAT) / 3 AS f, CAST(i AS DOUBLE) / 7 AS d, CAST(i % 999 AS DECIMAL(4,1)) AS "
      "d16, "
      "CAST(i AS DECIMAL(9,2)) AS d32, CAST(i AS DECIMAL(18,3)) AS d64, "
      "CAST(i AS DECIMAL(38,4)) * -1 AS d128, "
      "CASE WHEN i % 11 = 0 THEN DATE 'infinity' WHEN i % 13 = 0 THEN NULL "
      "ELSE DATE '2000-01-01' + CAST(i AS INTEGER) END AS day, "
      "CASE WHEN i % 17 = 0 THEN TIMESTAMP '-infinity' "
      "ELSE make_timestamp(946684800000000 + i * 1000003) END AS ts, "
      "CAST(make_timestamp(946684800000000 + i) AS TIMESTAMP_S) AS ts_s, "
      "CAST(make_timestamp(946684800000000 + i) AS TIMESTAMP_MS) AS ts_ms, "
      "CAST(make_timestamp(946684800000000 + i) AS TIMESTAMP_NS) AS ts_ns, "
      "CAST(make_timestamp(946684800000000 + i) AS TIMESTAMPTZ) AS tstz, "
      "CASE WHEN i % 3 = 0 THEN NULL ELSE repeat('x', CAST(i % 40 AS INTEGER)) END AS v, "
      "CASE WHEN i % 4 = 0 THEN NULL ELSE CAST(repeat('ab', CAST(i % 9 AS INTEGER)) AS BLOB) "
      "END AS bl, NULL AS nothing "
      "FROM range(5000) AS r(i)";
  duckdb_result r;
  ASSERT_EQ(duckdb_query(conn_, kSql, &r), DuckDBSuccess) << duckdb_result_error(&r);
  std::vector<encode::ColumnPlan> plans;
  for (idx_t i = 0; i < duckdb_column_count(&r); ++i) {
    duckdb_logical_type t = duckdb_column_logical_type(&r, i);
    plans.push_back(encode::plan_column(t, duckdb_column_name(&r, i)));
    duckdb_destroy_logical_type(&t);
  }
  const std::vector<std::int16_t> binary(plans.size(), 2);
  // Both encoders get the same plans and formats, so a difference in output can only come from
  // encode against encode_rows.
  encode::RowEncoder columns(plans, binary);
  encode::RowEncoder cells(plans, binary);
  wire::OutBuffer a;
  wire::OutBuffer b;
  std::size_t chunks = 0;
  while (duckdb_data_chunk chunk = duckdb_fetch_chunk(r)) {
    const idx_t n = duckdb_data_chunk_get_size(chunk);
    // Whole chunks, and pieces as a row limit cuts them.
    const idx_t cut = chunks % 2 ? n / 3 : n;
    for (auto [from, to] : {std::pair<idx_t, idx_t>{0, cut}, std::pair<idx_t, idx_t>{cut, n}}) {
      ASSERT_TRUE(columns.encode(chunk, from, to, a).has_value());
      ASSERT_TRUE(cells.encode_rows(chunk, from, to, b).has_value());
    }
    ++chunks;
    // Freed only after both encoders have read it.
    duckdb_destroy_data_chunk(&chunk);
  }
  duckdb_destroy_result(&r);
  // The second chunk is the first one to be split, so a single chunk would leave partial ranges
  // untested.
  EXPECT_GT(chunks, 1u);
  // Sizes come first, so a length mismatch stops with two numbers instead of printing both
  // buffers.
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(std::string_view(a.data(), a.size()), std::string_view(b.data(), b.size()));
}

}  // namespace
