// Queries, result sets and the engine process against the engine stand-in,
// on connections without a database file.

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "orvandb/connection.hpp"
#include "orvandb/names.hpp"
#include "test_support/ports.hpp"

namespace orvandb {
namespace {

namespace fs = std::filesystem;
using core::types::Value;
using testing::AgainstEngine;
using testing::gone;
using testing::TempDir;

// The NUMERIC(38,4) column is computed rather than cast from text: the engine's
// text-to-DECIMAL(38,s) cast costs tens of microseconds a row, which made this
// query take seconds in the engine alone.
constexpr const char* kWideQuery = R"(
SELECT i::BIGINT AS id,
       DATE '2000-01-01' + CAST(i % 10000 AS INTEGER) AS d,
       make_timestamp(946684800000000 + i * 1000003) AS ts,
       CAST(make_timestamp(946684800000000 - i * 7777777) AS TIMESTAMPTZ) AS tstz,
       CAST((CASE WHEN i % 2 = 0 THEN -1 ELSE 1 END) *
            (CAST(i AS NUMERIC(38,4)) * 1000000000000000 + 123456789012345.6789)
            AS NUMERIC(38,4)) AS amount,
       i % 3 = 0 AS flag,
       CAST(i AS DOUBLE) / 4 AS quarter,
       CASE WHEN i % 1000 = 0 THEN NULL ELSE 'row-' || CAST(i AS VARCHAR) END AS label
FROM generate_series(0, 149999) AS s(i)
ORDER BY i)";

// Every expected value is recomputed from i alone, so a wrong, missing or shifted row shows up in
// any chunk. Dates count days and timestamps count microseconds from 2000-01-01, which is why the
// query's 946684800000000 offset, the Unix time of that day, does not appear here.
void expect_row(const Row& row, std::int64_t i) {
  using namespace core::types;
  // A fatal assertion leaves only this helper, not the test that called it; the caller has to look
  // for the failure itself.
  ASSERT_EQ(row.value(0), Value(i));
  EXPECT_EQ(row.value(1), Value(Date{static_cast<std::int32_t>(i % 10000)}));
  EXPECT_EQ(row.value(2), Value(Timestamp{i * 1000003}));
  EXPECT_EQ(row.value(3), Value(TimestampTz{-i * 7777777, 0}));
  // The amount at scale 4 is an integer 10^4 times larger, so the query's factor 10^15 becomes
  // 10^19. That exceeds a signed 64-bit integer, hence the ULL suffix and the 128-bit arithmetic.
  // For i = 1 the magnitude is 11234567890123456789, read as 1123456789012345.6789.
  const Int128 magnitude = static_cast<Int128>(i) * 10'000'000'000'000'000'000ULL +
                           static_cast<Int128>(1'234'567'890'123'456'789LL);
  const Numeric amount{i % 2 == 0 ? -magnitude : magnitude, 4};
  EXPECT_EQ(row.value(4), Value(amount));
  EXPECT_EQ(result::numeric_at(row, 4), amount);
  EXPECT_EQ(row.value(5), Value(i % 3 == 0));
  EXPECT_EQ(row.value(6), Value(static_cast<double>(i) / 4));
  if (i % 1000 == 0) {
    EXPECT_EQ(row.value(7), Value(Null{}));
  } else {
    EXPECT_EQ(row.value(7), Value(std::string_view("row-" + std::to_string(i))));
  }
}

// Reads 150000 rows chunk by chunk and compares each cell.
TEST_F(AgainstEngine, LargeResultComesInChunksWithExactValues) {
  auto opened = open_plain();
  ASSERT_TRUE(opened) << opened.error().display();
  auto& conn = *opened;
  auto results = conn.execute_query(kWideQuery);
  ASSERT_TRUE(results) << results.error().display();
  // The columns are not known until a chunk has been read; the same call is expected to succeed
  // after the loop.
  EXPECT_FALSE(results->schema());
  std::vector<std::size_t> sizes;
  std::int64_t next = 0;
  while (true) {
    auto chunk = results->next_chunk();
    ASSERT_TRUE(chunk) << chunk.error().display();
    // A successful but empty optional marks the end of the rows, while a failure is an error in
    // the outer result.
    if (!*chunk) break;
    sizes.push_back((*chunk)->size());
    for (const auto& row : **chunk) {
      expect_row(row, next++);
      // Stops at the first bad row, since one systematic mismatch would otherwise be reported for
      // up to 150000 rows.
      if (::testing::Test::HasFailure()) return;
    }
  }
  // Two full chunks of 65536 make 131072 rows, which leaves 18928 of the 150000 for the last one.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{65'536, 65'536, 18'928}));
  auto schema = results->schema();
  ASSERT_TRUE(schema);
  ASSERT_EQ(schema->size(), 8u);
  const SqlType::Kind kinds[] = {SqlType::Kind::BigInt,    SqlType::Kind::Date,
                                 SqlType::Kind::Timestamp, SqlType::Kind::TimestampTz,
                                 SqlType::Kind::Numeric,   SqlType::Kind::Bool,
                                 SqlType::Kind::Double,    SqlType::Kind::Text};
  for (std::size_t c = 0; c < 8; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ((*schema)[c].position, c);
    // A column reported as Varchar skips the kind comparison, so the string column passes as
    // either Text or Varchar.
    if ((*schema)[c].sql_type.kind() != SqlType::Kind::Varchar) {
      EXPECT_EQ((*schema)[c].sql_type.kind(), kinds[c]);
    }
  }
  // The kind alone would not reveal a lost precision or scale.
  EXPECT_EQ((*schema)[4].sql_type, SqlType::numeric_unchecked(38, 4));
}

TEST_F(AgainstEngine, ResultDroppedHalfReadLeavesTheConnectionUsable) {
  auto opened = open_plain();
  ASSERT_TRUE(opened) << opened.error().display();
  auto& conn = *opened;
  {
    // One chunk of the million rows is read, then the result set is destroyed at the end of the
    // block with the rest still pending.
    auto results = conn.execute_query("SELECT i FROM generate_series(0, 999999) AS s(i)");
    ASSERT_TRUE(results);
    auto first = results->next_chunk();
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_TRUE(*first);
  }
  EXPECT_FALSE(conn.is_desynchronized());
  // A leftover row from the dropped query would surface here in place of 42.
  auto after = conn.fetch_scalar("SELECT 42");
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(*after, 42);
}

TEST_F(AgainstEngine, CountsThroughFetchScalarAndFetchOne) {
  auto opened = open_plain();
  ASSERT_TRUE(opened) << opened.error().display();
  auto& conn = *opened;
  const char* count = "SELECT COUNT(*) FROM generate_series(1, 70000) AS s(i)";
  EXPECT_EQ(conn.fetch_scalar(count).value(), 70'000);
  auto row = conn.fetch_one(count);
  ASSERT_TRUE(row) << row.error().display();
  EXPECT_EQ(row->value(0), Value(std::int64_t{70'000}));
  ASSERT_TRUE(row->columns());
  EXPECT_EQ((*row->columns())[0].sql_type.kind(), SqlType::Kind::BigInt);
  // More rows than one chunk: the rest is discarded and the connection stays usable.
  auto first = conn.fetch_one("SELECT i FROM generate_series(1, 200000) AS s(i)");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->value(0), Value(std::int64_t{1}));
  // A NULL in the first row is a success holding no value, whereas a query without rows, as in the
  // next case, is an error.
  EXPECT_EQ(conn.fetch_scalar("SELECT NULL::BIGINT").value(), std::nullopt);
  auto none = conn.fetch_scalar("SELECT 1 WHERE false");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "conversion error: Query returned no rows");
}

TEST_F(AgainstEngine, FetchScalarReadsTheFieldByItsWidth) {
  auto opened = open_plain();
  ASSERT_TRUE(opened) << opened.error().display();
  auto& conn = *opened;
  // The integers are negative and too large for the next narrower width where one is tested, so a
  // wrong width or missing sign extension changes the result: -300 read as an unsigned two-byte
  // field would give 65236. Text, booleans and NULL give no value rather than an error.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"SELECT CAST(-7 AS BIGINT)", -7},       {"SELECT CAST(-70000 AS INTEGER)", -70000},
      {"SELECT CAST(-300 AS SMALLINT)", -300}, {"SELECT 'abc'", std::nullopt},
      {"SELECT true", std::nullopt},           {"SELECT CAST(NULL AS INTEGER)", std::nullopt},
  };
  for (const auto& [sql, expected] : cases) {
    SCOPED_TRACE(sql);
    auto r = conn.fetch_scalar(sql);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, expected);
  }
}

TEST_F(AgainstEngine, StatementErrorsSurfaceFromTheFirstChunk) {
  auto opened = open_plain();
  ASSERT_TRUE(opened) << opened.error().display();
  auto& conn = *opened;
  auto results = conn.execute_query("SELECT * FROM no_such_table");
  // Sending the statement succeeds even though the table does not exist; the server's error is
  // only seen when the first chunk is read.
  ASSERT_TRUE(results);
  auto chunk = results->next_chunk();
  ASSERT_FALSE(chunk);
  EXPECT_NE(chunk.error().get_if<Error::Server>(), nullptr) << chunk.error().display();
  EXPECT_EQ(conn.fetch_scalar("SELECT 1").value(), 1);
}

TEST(GrpcEndpoint, IsRefusedBeforeAnyNetworkActivity) {
  // The exact message checked below tells this refusal apart from a failed connection, which would
  // be reported as a connection error.
  auto create = Connection::connect("http://127.0.0.1:1", "/tmp/x.orvan", CreateMode::Create);
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().display(),
            "feature not supported: gRPC transport is read-only. Use CreateMode::DoNotCreate for "
            "gRPC connections.");
  // Without a create mode the connection is attempted (nothing listens there).
  test_support::ClosedPort closed;
  auto plain =
      Connection::connect("https://" + closed.address(), "/tmp/x.orvan", CreateMode::DoNotCreate);
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().get_if<Error::Connection>(), nullptr) << plain.error().display();
}

TEST(TransportFromEndpoint, Prefixes) {
  // Prefixes are matched case-sensitively, and whatever matches none of them falls back to TCP,
  // including the upper-case HTTP form and a bare host name.
  EXPECT_EQ(transport_from_endpoint("https://x"), Transport::Grpc);
  EXPECT_EQ(transport_from_endpoint("http://x"), Transport::Grpc);
  EXPECT_EQ(transport_from_endpoint("HTTP://x"), Transport::Tcp);
  EXPECT_EQ(transport_from_endpoint("qnl.pipe://./pipe/x"), Transport::NamedPipe);
  EXPECT_EQ(transport_from_endpoint(R"(\\.\pipe\x)"), Transport::NamedPipe);
  EXPECT_EQ(transport_from_endpoint("qnl.tcp://h:1"), Transport::Tcp);
  EXPECT_EQ(transport_from_endpoint("h"), Transport::Tcp);
}

TEST(AttachAlias, FileStemOrDb) {
  // Both slash and backslash separate folders, and only the last extension is removed, so
  // archive.tar.orvan keeps its .tar. A name that is nothing but a leading dot and letters stays
  // whole. Paths without a usable file name, or with one that is not valid UTF-8 such as the 0xFF
  // byte, become db.
  const std::pair<const char*, const char*> cases[] = {
      {"/tmp/a/scratch.orvan", "scratch"},
      {R"(C:\data\sales.orvan)", "sales"},
      {"archive.tar.orvan", "archive.tar"},
      {"/x/.orvan", ".orvan"},
      {"/x/plain", "plain"},
      {"", "db"},
      {"/x/..", "db"},
      {"/", "db"},
      {"/x/bad\xff.orvan", "db"},
  };
  for (const auto& [path, alias] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(blocking_connection::attach_alias(path), alias);
  }
}

// Engines started and stopped through ORVAND_PATH in its two forms.
TEST(EngineProcess, StartsThroughTheVariableAndIsGoneAfterTheDrop) {
  const char* value = std::getenv("ORVAND_PATH");
  ASSERT_NE(value, nullptr) << "ORVAND_PATH must name the built engine stand-in";
  // Copied because the setenv calls below may invalidate the pointer that getenv returned.
  const std::string file = value;
  const std::string folder = fs::path(file).parent_path().string();
  for (const auto& form : {file, folder}) {
    SCOPED_TRACE(form);
    ::setenv("ORVAND_PATH", form.c_str(), 1);
    // Declared outside the block so the process can still be looked up after its owner is
    // destroyed.
    pid_t pid = -1;
    {
      auto engine = OrvanProcess::start();
      ASSERT_TRUE(engine) << engine.error().display();
      ASSERT_TRUE(engine->pid());
      pid = *engine->pid();
      EXPECT_FALSE(engine->has_exited());
      // Declared after the engine and therefore destroyed before it, so the connection closes
      // while the process is still running.
      auto conn = Connection::open(blocking_connection::default_config(engine->endpoint().value()));
      ASSERT_TRUE(conn) << conn.error().display();
      EXPECT_EQ(conn->fetch_scalar("SELECT 1").value(), 1);
    }
    EXPECT_TRUE(gone(pid));
  }
  ::setenv("ORVAND_PATH", file.c_str(), 1);
}

TEST(EngineProcess, MissingExecutableIsAConfigError) {
  const char* value = std::getenv("ORVAND_PATH");
  const std::string saved = value ? value : "";
  ::setenv("ORVAND_PATH", "/nonexistent/orvand", 1);
  auto engine = OrvanProcess::start();
  // Restored before the assertions, since a failing one returns at once and would leave the bad
  // path to later tests.
  if (value) ::setenv("ORVAND_PATH", saved.c_str(), 1);
  ASSERT_FALSE(engine);
  EXPECT_NE(engine.error().get_if<Error::Config>(), nullptr);
  EXPECT_EQ(engine.error().display(),
            "configuration error: ORVAND_PATH set to '/nonexistent/orvand' but orvand executable "
            "not found (checked: /nonexistent/orvand)");
}

}  // namespace
}  // namespace orvandb
