// The cases both clients share, each run with the blocking and with the
// asynchronous driver against a real PostgreSQL 15 server. Where the two
// legitimately differ, a case row carries the expected value per driver.

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "capture_sink.hpp"
#include "client/client_drivers.hpp"
#include "orvandb/core/client/error.hpp"
#include "orvandb/core/log.hpp"
#include "postgres_suite.hpp"
#include "test_postgres.hpp"
#include "test_support/ports.hpp"

namespace orvandb::core {
namespace {

using test::AuthMethod;
using test::CaptureSink;
using test::DriverKind;
using test::DriverSession;
using test::PerDriver;
using test::TestPostgres;
namespace codes = protocol;

// Every test runs once per driver, through the DriverSession interface that hides which client is
// underneath. A test connects, runs commands, streams or copies, and often ends with a plain
// SELECT 1 to show that the connection was left between exchanges and can be used again. Tests
// that expect a refused login use try_connect() and inspect the error, the others use connect().
// Expected values that differ are held in a PerDriver pair, blocking first, and picked with
// driver().
class BothClients : public test::PostgresSuite<BothClients, ::testing::TestWithParam<DriverKind>> {
 protected:
  static DriverKind driver() { return GetParam(); }

  static test::Result<std::unique_ptr<DriverSession>> try_connect(const Config& config) {
    return test::connect(driver(), config);
  }

  // Records a failed connect and returns null. Callers still need their own ASSERT_TRUE, since an
  // EXPECT does not stop the test.
  static std::unique_ptr<DriverSession> connect(AuthMethod method = AuthMethod::Trust) {
    auto session = try_connect(pg_->config(method));
    EXPECT_TRUE(session) << session.error().display();
    return session ? std::move(*session) : nullptr;
  }
};

INSTANTIATE_TEST_SUITE_P(Drivers, BothClients,
                         ::testing::Values(DriverKind::Blocking, DriverKind::Async),
                         [](const auto& info) {
                           return std::string(test::driver_name(info.param));
                         });

// Reads big-endian bytes: 00 00 00 00 00 00 01 02 gives 258. The shifting is done unsigned and
// converted at the end, so eight FF bytes give -1. The sign comes out right only for a full 8
// bytes; a shorter span is read as a non-negative number.
std::int64_t be_i64(std::span<const std::byte> b) {
  std::uint64_t v = 0;
  for (auto x : b) v = (v << 8) | std::to_integer<std::uint64_t>(x);
  return static_cast<std::int64_t>(v);
}

// Borrows the characters, so the text must outlive the span.
std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

TEST_P(BothClients, StartsUpWithEveryAuthenticationMethod) {
  for (auto method :
       {AuthMethod::Trust, AuthMethod::Password, AuthMethod::Md5, AuthMethod::Scram}) {
    SCOPED_TRACE(TestPostgres::user(method));
    auto client = try_connect(pg_->config(method));
    ASSERT_TRUE(client) << client.error().display();
    // The key is what a later cancel request identifies the session by; a zero process id would
    // mean it was not taken from the start-up messages.
    EXPECT_NE((*client)->backend_key().process_id, 0);
    auto rows = (*client)->command("SELECT 1");
    ASSERT_TRUE(rows) << rows.error().display();
    EXPECT_EQ(*rows, 1u);
  }
}

TEST_P(BothClients, WrongPasswordIsTheServersErrorAndNeverShown) {
  for (auto method : {AuthMethod::Password, AuthMethod::Md5, AuthMethod::Scram}) {
    SCOPED_TRACE(TestPostgres::user(method));
    Config config = pg_->config(method);
    // A wrong password, not a missing one: the client has something to send, so the exchange goes
    // on until the server itself refuses it with 28P01.
    config.password = "Wrong-Secret-91x";
    auto client = try_connect(config);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, ClientErrorKind::Server);
    EXPECT_EQ(client.error().sqlstate_code(), std::optional<std::string>("28P01"));
    // Both texts are searched, the client's error and the library's Error made from it, because
    // either may be shown to a user.
    std::string shown =
        client.error().display() + Error::from_client_error(client.error()).display();
    EXPECT_EQ(shown.find("Wrong-Secret-91x"), std::string::npos) << shown;
  }
  // Every log line of the suite so far, successful logins included.
  for (const auto& line : sink_->lines()) {
    for (auto method : {AuthMethod::Password, AuthMethod::Md5, AuthMethod::Scram}) {
      EXPECT_EQ(line.find(TestPostgres::password(method)), std::string::npos) << line;
    }
    EXPECT_EQ(line.find("Wrong-Secret-91x"), std::string::npos) << line;
  }
}

TEST_P(BothClients, MissingPasswordNamesTheMethod) {
  Config config = pg_->config(AuthMethod::Scram);
  config.password.reset();
  auto client = try_connect(config);
  ASSERT_FALSE(client);
  // Authentication and not Server: the client itself stops when the server asks for a password it
  // does not have. The Md5 case below follows the same path with its own message.
  EXPECT_EQ(client.error().kind, ClientErrorKind::Authentication);
  EXPECT_EQ(client.error().message,
            "server requested SASL authentication but no password provided");
  config = pg_->config(AuthMethod::Md5);
  config.password.reset();
  client = try_connect(config);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message, "server requested MD5 password but none provided");
}

// The blocking client counts the last tag of a multi-statement query and
// reads counts from the tags of INSERT, UPDATE, DELETE, SELECT and COPY only;
// the asynchronous one counts the first tag that ends in a number.
TEST_P(BothClients, SimpleQueriesCountRowsByCommandTag) {
  auto client = connect();
  ASSERT_TRUE(client);
  struct Case {
    const char* sql;
    PerDriver<std::uint64_t> rows;
  };
  // The rows run in order on one connection and build on each other. After the DELETE, tags holds
  // 1 to 4, so the INSERT and UPDATE pair yields the tags INSERT 0 1 and UPDATE 2: the last gives
  // 2, the first gives 1. In the final row atags has grown to five rows, so the UPDATE counts 5
  // and the INSERT before it 1. Inserting or moving a case changes the counts after it.
  const Case cases[] = {
      {"DROP TABLE IF EXISTS tags; CREATE TABLE tags (a int, b text)", {0, 0}},
      {"INSERT INTO tags SELECT i, 'x' FROM generate_series(1, 5) i", {5, 5}},
      {"UPDATE tags SET b = 'y' WHERE a <= 3", {3, 3}},
      {"SELECT * FROM tags", {5, 5}},
      {"DELETE FROM tags WHERE a = 5", {1, 1}},
      {"INSERT INTO tags VALUES (9, 'z'); UPDATE tags SET b = 'w' WHERE a < 3", {2, 1}},
      {"CREATE INDEX ON tags (a)", {0, 0}},
      {"", {0, 0}},
      {"DROP TABLE IF EXISTS atags; CREATE TABLE atags (a int PRIMARY KEY, b text)", {0, 0}},
      {"INSERT INTO atags VALUES (1, 'x'), (2, 'y')", {2, 2}},
      {"CREATE TABLE IF NOT EXISTS atags2 (a int)", {0, 0}},
      {"UPDATE atags SET b = 'z'", {2, 2}},
      // MERGE's tag carries its count.
      {"MERGE INTO atags t USING (VALUES (2), (3)) s(a) ON t.a = s.a "
       "WHEN MATCHED THEN UPDATE SET b = 'm' WHEN NOT MATCHED THEN INSERT VALUES (s.a, 'n')",
       {2, 2}},
      {"DROP TABLE atags2; INSERT INTO atags VALUES (9, 'q')", {1, 1}},
      {"SELECT * FROM atags", {4, 4}},
      {"INSERT INTO atags VALUES (10, 'a'); UPDATE atags SET b = 'w'", {5, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto rows = client->command(c.sql);
    ASSERT_TRUE(rows) << rows.error().display();
    EXPECT_EQ(*rows, c.rows.of(driver()));
  }
}

TEST_P(BothClients, ServerErrorIsDrainedAndConnectionStaysUsable) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto failed = client->command("SELECT * FROM no_such_table");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ClientErrorKind::Server);
  EXPECT_EQ(failed.error().sqlstate_code(), std::optional<std::string>("42P01"));
  Error lifted = Error::from_client_error(failed.error());
  // The 21 characters are the whole prefix up to and including the colon; the server's own wording
  // after it is not compared.
  EXPECT_EQ(lifted.display().substr(0, 21), "server error (42P01):");

  auto stream = client->stream("SELECT 1/0", 16);
  // Starting the stream succeeds even though the statement fails. The error comes out of the first
  // next_batch(), so callers must check both.
  ASSERT_TRUE(stream);
  auto batch = (*stream)->next_batch();
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().sqlstate_code(), std::optional<std::string>("22012"));
  EXPECT_TRUE((*stream)->finished());

  // Works only if the failed exchanges were read up to their ReadyForQuery; leftover messages
  // would be taken for this command's reply.
  auto rows = client->command("SELECT 1");
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(*rows, 1u);
  EXPECT_FALSE(client->desynchronized());
}

TEST_P(BothClients, ExtendedQueryStreamsBatches) {
  auto client = connect();
  ASSERT_TRUE(client);
  struct Case {
    std::int64_t rows;
    std::size_t batch_size;
    std::vector<std::size_t> sizes;
  };
  // The second case spans several large batches: 65536 twice leaves 18928 of 150000. The final
  // batch is short in both cases.
  const Case cases[] = {
      {10, 4, {4, 4, 2}},
      {150'000, 65'536, {65'536, 65'536, 18'928}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    auto stream = client->stream(
        fmt::format("SELECT i::int8 AS id, (i * 0.5)::float8 AS half, 'row-' || i AS label "
                    "FROM generate_series(1, {}) i",
                    c.rows),
        c.batch_size);
    ASSERT_TRUE(stream) << stream.error().display();
    std::vector<std::size_t> sizes;
    std::int64_t sum = 0;
    while (true) {
      auto batch = (*stream)->next_batch();
      ASSERT_TRUE(batch) << batch.error().display();
      if (!*batch) break;
      sizes.push_back((*batch)->size());
      for (std::size_t i = 0; i < (*batch)->size(); ++i) {
        auto row = (**batch)[i];
        ASSERT_EQ(row.column_count, 3);
        // First field: length 8, then the big-endian int8 of PostgreSQL's format 1.
        sum += be_i64(row.cells.subspan(4, 8));
      }
    }
    EXPECT_EQ(sizes, c.sizes);
    // The sum of 1 to n: 55 for ten rows, 11250075000 for 150000, which needs 64 bits. It catches
    // a row lost and another repeated at a batch border, which the sizes alone would miss.
    EXPECT_EQ(sum, c.rows * (c.rows + 1) / 2);
    EXPECT_TRUE((*stream)->finished());
    ASSERT_TRUE((*stream)->columns());
    const auto& cols = *(*stream)->columns();
    ASSERT_EQ(cols.size(), 3u);
    EXPECT_EQ(cols[0].name, "id");
    EXPECT_EQ(cols[0].type_oid, codes::oid::kInt8);
    EXPECT_EQ(cols[1].type_oid, codes::oid::kFloat8);
    EXPECT_EQ(cols[2].type_oid, codes::oid::kText);
    EXPECT_EQ(cols[2].format, codes::format::kBinary);
    // The stream object still exists here; having reached its end, it no longer occupies the
    // connection.
    EXPECT_TRUE(client->command("SELECT 1"));
  }
}

TEST_P(BothClients, ExactlyOneBatchThenTheEnd) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto stream = client->stream("SELECT generate_series(1, 4)", 4);
  ASSERT_TRUE(stream);
  auto first = (*stream)->next_batch();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->size(), 4u);
  // The batch filled up with the fourth row, before the end of the result was read. The stream
  // learns of the end only in the next call, which returns an empty optional and not a batch of
  // size zero.
  EXPECT_FALSE((*stream)->finished());
  auto second = (*stream)->next_batch();
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_TRUE((*stream)->finished());
  // The batch handed out earlier stays readable after the stream moved on.
  EXPECT_EQ((**first)[3].column_count, 1);
}

TEST_P(BothClients, BatchSizeZeroActsAsOne) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto stream = client->stream("SELECT generate_series(1, 3)", 0);
  ASSERT_TRUE(stream);
  // The requested 0 is raised to 1 and reported that way, so three rows arrive as three batches.
  EXPECT_EQ((*stream)->batch_size(), 1u);
  std::size_t batches = 0;
  while (true) {
    auto batch = (*stream)->next_batch();
    ASSERT_TRUE(batch);
    if (!*batch) break;
    EXPECT_EQ((*batch)->size(), 1u);
    ++batches;
  }
  EXPECT_EQ(batches, 3u);
}

// No rows: a statement without a result has no columns, a query that
// matches nothing keeps its schema; either way the connection is free at once.
TEST_P(BothClients, StatementWithoutRowsEndsAtOnce) {
  auto client = connect();
  ASSERT_TRUE(client);
  struct Case {
    const char* sql;
    bool columns;
  };
  // SET returns no row description at all, while the SELECT is described before it turns out to
  // match nothing. Callers can thus tell a statement without a result from an empty result.
  const Case cases[] = {
      {"SET application_name = 'rz'", false},
      {"SELECT 1 AS one WHERE false", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto stream = client->stream(c.sql, 8);
    ASSERT_TRUE(stream);
    auto batch = (*stream)->next_batch();
    ASSERT_TRUE(batch);
    EXPECT_FALSE(*batch);
    EXPECT_EQ((*stream)->columns().has_value(), c.columns);
    EXPECT_TRUE((*stream)->finished());
    EXPECT_TRUE(client->command("SELECT 1"));
  }
}

// An error after some rows drops them, ends the stream and leaves the
// connection usable.
TEST_P(BothClients, ErrorAfterRowsEndsTheStream) {
  auto client = connect();
  ASSERT_TRUE(client);
  // The divisor is zero at i = 10, after nine good rows. A batch of 100 is not yet full at that
  // point, so the rows are still being collected when the error arrives and the call returns the
  // error in their place.
  auto stream = client->stream("SELECT 10 / (10 - i) FROM generate_series(1, 20) i", 100);
  ASSERT_TRUE(stream);
  auto batch = (*stream)->next_batch();
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().sqlstate_code(), std::optional<std::string>("22012"));
  // The error is reported once; asking again gives the normal end of the stream.
  auto after = (*stream)->next_batch();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  EXPECT_TRUE(client->command("SELECT 1"));
  EXPECT_FALSE(client->desynchronized());
}

TEST_P(BothClients, CopyFromStdinCsv) {
  auto client = connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(
      client->command("DROP TABLE IF EXISTS copied; CREATE TABLE copied (a int, \"b\"\"q\" text)"));
  // The name is given raw, as b"q. The SQL above has to write it as "b""q", and copy_in() must do
  // the same quoting for the column to be found.
  std::vector<std::string> columns = {"a", "b\"q"};
  auto writer = client->copy_in("copied", columns, "csv");
  ASSERT_TRUE(writer) << writer.error().display();
  // The chunks cut the second row in the middle, after its comma: the pieces of a COPY need not
  // match its rows. The last value has a comma inside quotes, and the SELECT below checks that it
  // stayed part of the text.
  for (const char* chunk : {"1,one\n2,", "two\n", "3,\"th,ree\"\n"}) {
    ASSERT_TRUE((*writer)->write(bytes_of(chunk)));
  }
  auto rows = (*writer)->finish();
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(*rows, 3u);
  auto count = client->command("SELECT * FROM copied WHERE \"b\"\"q\" = 'th,ree'");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1u);

  // Abandoned copy: the server's error for it is read and dropped.
  auto second = client->copy_in("copied", {}, "csv");
  ASSERT_TRUE(second);
  ASSERT_TRUE((*second)->write(bytes_of("4,four\n")));
  ASSERT_TRUE((*second)->cancel("changed my mind"));
  count = client->command("SELECT * FROM copied");
  ASSERT_TRUE(count);
  // Still the three rows of the first copy; the fourth went away with the cancelled one.
  EXPECT_EQ(*count, 3u);

  // A copy the server refuses fails at the start and leaves the client usable.
  auto refused = client->copy_in("no_such_table", {}, "csv");
  // The error is returned by copy_in() itself, so no writer exists that would have to be finished
  // or cancelled.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sqlstate_code(), std::optional<std::string>("42P01"));
  EXPECT_TRUE(client->command("SELECT 1"));
}

TEST_P(BothClients, CancelStopsRunningStatementAndConnectionStaysUsable) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto stream = client->stream("SELECT pg_sleep(30)", 1);
  ASSERT_TRUE(stream);
  std::atomic<bool> done{false};
  // The request may arrive before the statement runs; keep asking until the
  // stream reports the end.
  std::thread canceller([&] {
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (!done) {
        EXPECT_TRUE(client->cancel());
      }
    }
  });
  auto batch = (*stream)->next_batch();
  done = true;
  // Joined before the first assertion: a failing ASSERT returns from the test, and destroying a
  // joinable thread ends the process. It also means that no new request is issued once the next
  // command starts.
  canceller.join();
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().sqlstate_code(),
            std::optional<std::string>(codes::sqlstate::kQueryCanceled));
  auto rows = client->command("SELECT 1");
  ASSERT_TRUE(rows) << rows.error().display();
}

// A stream dropped before its end is cancelled. The blocking client then
// reads a short rest and keeps the connection, giving it up only when the
// rest is longer than it may read; the asynchronous one cannot read in a
// destructor and always gives the connection up.
TEST_P(BothClients, DroppedStreamIsCancelled) {
  struct Case {
    const char* sql;
    std::size_t batch_size;
    // Lets the server fill the socket buffers with far more than the
    // blocking client's drain budget.
    bool let_the_rest_pile_up;
    // Nothing where the outcome would hang on how fast the cancel lands.
    PerDriver<std::optional<bool>> desynchronized;
  };
  const Case cases[] = {
      {"SELECT i FROM generate_series(1, 500) i", 10, false, {false, true}},
      {"SELECT generate_series(1, 5000000)", 10, true, {true, true}},
      {"SELECT generate_series(1, 200000)", 1000, false, {std::nullopt, true}},
  };
  // Each driver logs its own sentence when it gives a connection up, so the text to count depends
  // on the one under test.
  const char* dropped_line =
      driver() == DriverKind::Blocking
          ? "QueryStream dropped before completion and drain exceeded budget; connection marked "
            "desynchronized"
          : "AsyncQueryStream dropped before completion; connection marked desynchronized";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const auto expected = c.desynchronized.of(driver());
    // A row without an expected value for this driver is skipped. That is the blocking client on
    // the 200000 row query, where either outcome is possible.
    if (!expected) continue;
    auto client = connect();
    ASSERT_TRUE(client);
    const std::size_t cancels_before = sink_->count("query-cancel-request");
    const std::size_t dropped_before = sink_->count(dropped_line);
    {
      // The block ends the stream after one batch. In the first case 10 of 500 rows have been
      // handed out, leaving at most 490 for the blocking client to read away in the destructor.
      auto stream = client->stream(c.sql, c.batch_size);
      ASSERT_TRUE(stream);
      auto first = (*stream)->next_batch();
      ASSERT_TRUE(first && *first);
      EXPECT_EQ((*first)->size(), c.batch_size);
      if (c.let_the_rest_pile_up) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // The cancel request is expected in every case that runs, whether or not the connection can be
    // kept.
    EXPECT_GE(sink_->count("query-cancel-request"), cancels_before + 1);
    EXPECT_EQ(client->desynchronized(), *expected);
    if (!*expected) {
      // A kept connection must not log that it was given up.
      EXPECT_EQ(sink_->count(dropped_line), dropped_before);
      EXPECT_TRUE(client->command("SELECT 1"));
      continue;
    }
    EXPECT_GE(sink_->count(dropped_line), dropped_before + 1);
    auto refused = client->command("SELECT 1");
    ASSERT_FALSE(refused);
    // The kind is Connection, not Server: the client refuses on its own, without sending the
    // command.
    EXPECT_EQ(refused.error().kind, ClientErrorKind::Connection);
    EXPECT_EQ(refused.error().message,
              "connection is desynchronized from the server and cannot be reused; discard it and "
              "open a new one");
    EXPECT_NE(Error::from_client_error(refused.error()).display().find("desynchronized"),
              std::string::npos);
    // Opening a stream is refused with the same text as a command, and the state stays: nothing
    // brings such a connection back.
    auto stream = client->stream("SELECT 1", 1);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message, std::string(kDesynchronizedText));
    EXPECT_TRUE(client->desynchronized());
  }
}

TEST_P(BothClients, ConnectFailureNamesTheAddress) {
  test_support::ClosedPort closed;
  Config refused_port = pg_->config(AuthMethod::Trust);
  refused_port.port = closed.port();
  Config unknown_host = pg_->config(AuthMethod::Trust);
  // The top-level name invalid is reserved and does not resolve, so this case fails at the name
  // lookup, while the other fails at the connect to a closed port.
  unknown_host.host = "no-such-host.invalid";
  struct Case {
    // A reference, so the two configurations have to stay alive as locals while the cases are
    // used.
    const Config& config;
    std::string address;
  };
  const Case cases[] = {
      {refused_port, closed.address()},
      {unknown_host, fmt::format("no-such-host.invalid:{}", unknown_host.port)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // The text stops before the closing quote and counts lines that name this address. The count
    // is compared before and after, since the sink also holds the lines of earlier tests.
    const std::size_t warned_before = sink_->count("connection-failed addr=\"" + c.address);
    auto client = try_connect(c.config);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, ClientErrorKind::Connection);
    // Only the beginning is fixed; the reason after the colon comes from the system and varies.
    EXPECT_TRUE(client.error().message.starts_with("failed to connect to " + c.address + ": "))
        << client.error().message;
    // The address is named after the warning the failure logged.
    EXPECT_GE(sink_->count("connection-failed addr=\"" + c.address), warned_before + 1);
  }
}

TEST_P(BothClients, TextsWithANulByteAreRefusedBeforeSending) {
  auto client = connect();
  ASSERT_TRUE(client);
  // The length is needed: built from the literal alone, the string would end at the NUL and be
  // empty.
  const std::string nul("\0", 1);
  struct Case {
    std::string sql;
    std::string stream_sql;
    std::string column;
    const char* format;
  };
  // The protocol sends these texts as NUL-terminated strings. The second query would reach the
  // server as just SELECT 1, with the rest of its bytes read as something else. The NUL sits in a
  // literal, in a quoted name, between statements and at the end of a column name, and is to be
  // refused in each place.
  const Case cases[] = {
      {"SELECT 'a" + nul + "b'", "SELECT * FROM \"t" + nul + "\"", "a" + nul, "ARROWSTREAM"},
      {"SELECT 1" + nul + "; DROP TABLE x", "SELECT 1" + nul + "; DROP TABLE x", "a" + nul + "b",
       "csv"},
  };
  for (const auto& c : cases) {
    auto simple = client->command(c.sql);
    ASSERT_FALSE(simple);
    EXPECT_EQ(simple.error().kind, ClientErrorKind::Conversion);
    EXPECT_EQ(simple.error().message, "query text contains a NUL byte");
    auto stream = client->stream(c.stream_sql, 16);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message, "query text contains a NUL byte");
    const std::vector<std::string> columns{c.column};
    // The table t need not exist, because the statement is refused before it is sent.
    auto copy = client->copy_in("t", columns, c.format);
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().message, "COPY statement contains a NUL byte");
  }
  // Nothing reached the server: the connection is as it was.
  EXPECT_FALSE(client->desynchronized());
  auto rows = client->command("SELECT 1");
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(*rows, 1u);

  Config config = pg_->config(AuthMethod::Trust);
  // Start-up parameters are NUL-terminated as well: the server would see the database postgres and
  // take the x for the start of the next parameter's name. The connect fails and names the
  // parameter.
  config.database = "postgres" + nul + "x";
  auto refused = try_connect(config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "start-up parameter \"database\" contains a NUL byte");
}

}  // namespace
}  // namespace orvandb::core
