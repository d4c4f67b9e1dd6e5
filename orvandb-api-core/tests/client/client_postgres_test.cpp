// The blocking client against a real PostgreSQL 15 server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "orvandb/core/client/client.hpp"
#include "orvandb/core/client/copy_in.hpp"
#include "orvandb/core/client/prepare.hpp"
#include "orvandb/core/log.hpp"
#include "orvandb/core/protocol/codes.hpp"
#include "test_postgres.hpp"
#include "test_support/ports.hpp"

namespace orvandb::core {
namespace {

using test::AuthMethod;
using test::TestPostgres;
namespace codes = protocol;

// Keeps every formatted log line, whatever its level.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

class AgainstPostgres : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sink_ = std::make_shared<CaptureSink>();
    auto logger = core_logger();
    logger->sinks().push_back(sink_);
    logger->set_level(spdlog::level::trace);
    auto pg = TestPostgres::start();
    if (!pg) {
      start_error_ = pg.error();
      return;
    }
    pg_ = std::move(*pg);
  }
  static void TearDownTestSuite() { pg_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(pg_) << "PostgreSQL test server did not start: " << start_error_;
  }

  static Client connect(AuthMethod method = AuthMethod::Trust) {
    auto client = Client::connect_tcp(pg_->config(method));
    EXPECT_TRUE(client) << client.error().display();
    return std::move(*client);
  }

  inline static std::unique_ptr<TestPostgres> pg_;
  inline static std::string start_error_;
  inline static std::shared_ptr<CaptureSink> sink_;
};

std::int64_t be_i64(std::span<const std::byte> b) {
  std::uint64_t v = 0;
  for (auto x : b) v = (v << 8) | std::to_integer<std::uint64_t>(x);
  return static_cast<std::int64_t>(v);
}

TEST_F(AgainstPostgres, StartsUpWithEveryAuthenticationMethod) {
  for (auto method :
       {AuthMethod::Trust, AuthMethod::Password, AuthMethod::Md5, AuthMethod::Scram}) {
    SCOPED_TRACE(TestPostgres::user(method));
    auto client = Client::connect_tcp(pg_->config(method));
    ASSERT_TRUE(client) << client.error().display();
    EXPECT_NE(client->backend_key().process_id, 0);
    auto rows = client->simple_query("SELECT 1");
    ASSERT_TRUE(rows) << rows.error().display();
    EXPECT_EQ(*rows, 1u);
  }
}

TEST_F(AgainstPostgres, WrongPasswordIsTheServersErrorAndNeverShown) {
  for (auto method : {AuthMethod::Password, AuthMethod::Md5, AuthMethod::Scram}) {
    SCOPED_TRACE(TestPostgres::user(method));
    Config config = pg_->config(method);
    config.password = "Wrong-Secret-91x";
    auto client = Client::connect_tcp(config);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, ClientErrorKind::Server);
    EXPECT_EQ(client.error().sqlstate_code(), std::optional<std::string>("28P01"));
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

TEST_F(AgainstPostgres, MissingPasswordNamesTheMethod) {
  Config config = pg_->config(AuthMethod::Scram);
  config.password.reset();
  auto client = Client::connect_tcp(config);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, ClientErrorKind::Authentication);
  EXPECT_EQ(client.error().message,
            "server requested SASL authentication but no password provided");
  config = pg_->config(AuthMethod::Md5);
  config.password.reset();
  client = Client::connect_tcp(config);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message, "server requested MD5 password but none provided");
}

TEST_F(AgainstPostgres, SimpleQueriesCountRowsByCommandTag) {
  Client client = connect();
  ASSERT_TRUE(client.simple_query("DROP TABLE IF EXISTS tags; CREATE TABLE tags (a int, b text)"));
  struct Case {
    const char* sql;
    std::uint64_t rows;
  };
  const Case cases[] = {
      {"INSERT INTO tags SELECT i, 'x' FROM generate_series(1, 5) i", 5},
      {"UPDATE tags SET b = 'y' WHERE a <= 3", 3},
      {"SELECT * FROM tags", 5},
      {"DELETE FROM tags WHERE a = 5", 1},
      {"INSERT INTO tags VALUES (9, 'z'); UPDATE tags SET b = 'w' WHERE a < 3", 2},
      {"CREATE INDEX ON tags (a)", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto rows = client.simple_query(c.sql);
    ASSERT_TRUE(rows) << rows.error().display();
    EXPECT_EQ(*rows, c.rows);
  }
}

TEST_F(AgainstPostgres, NoticesAreLogged) {
  Client client = connect();
  ASSERT_TRUE(client.simple_query("DO $$ BEGIN RAISE NOTICE 'rz-notice-%', 42; END $$"));
  bool seen = false;
  for (const auto& line : sink_->lines()) {
    seen = seen || (line.find("server-notice") != std::string::npos &&
                    line.find("rz-notice-42") != std::string::npos &&
                    line.find("NOTICE") != std::string::npos);
  }
  EXPECT_TRUE(seen);
}

TEST_F(AgainstPostgres, ServerErrorIsDrainedAndConnectionStaysUsable) {
  Client client = connect();
  auto failed = client.simple_query("SELECT * FROM no_such_table");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ClientErrorKind::Server);
  EXPECT_EQ(failed.error().sqlstate_code(), std::optional<std::string>("42P01"));
  Error lifted = Error::from_client_error(failed.error());
  EXPECT_EQ(lifted.display().substr(0, 21), "server error (42P01):");

  auto stream = client.query_stream("SELECT 1/0", 16, codes::format::kBinary);
  ASSERT_TRUE(stream);
  auto batch = stream->next_batch();
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().sqlstate_code(), std::optional<std::string>("22012"));
  EXPECT_TRUE(stream->finished());

  auto rows = client.simple_query("SELECT 1");
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(*rows, 1u);
  EXPECT_FALSE(client.is_desynchronized());
}

TEST_F(AgainstPostgres, ExtendedQueryStreamsBatches) {
  Client client = connect();
  auto stream = client.query_stream(
      "SELECT i::int8 AS id, (i * 0.5)::float8 AS half, 'row-' || i AS label "
      "FROM generate_series(1, 10) i",
      4, codes::format::kBinary);
  ASSERT_TRUE(stream) << stream.error().display();
  std::vector<std::size_t> sizes;
  std::int64_t sum = 0;
  while (true) {
    auto batch = stream->next_batch();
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
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 4, 2}));
  EXPECT_EQ(sum, 55);
  ASSERT_TRUE(stream->columns());
  const auto& cols = *stream->columns();
  ASSERT_EQ(cols.size(), 3u);
  EXPECT_EQ(cols[0].name, "id");
  EXPECT_EQ(cols[0].type_oid, codes::oid::kInt8);
  EXPECT_EQ(cols[1].type_oid, codes::oid::kFloat8);
  EXPECT_EQ(cols[2].type_oid, codes::oid::kText);
  EXPECT_EQ(cols[2].format, codes::format::kBinary);
  EXPECT_TRUE(client.simple_query("SELECT 1"));
}

TEST_F(AgainstPostgres, ExactlyOneBatchThenTheEnd) {
  Client client = connect();
  auto stream = client.query_stream("SELECT generate_series(1, 4)", 4, codes::format::kBinary);
  ASSERT_TRUE(stream);
  auto first = stream->next_batch();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->size(), 4u);
  EXPECT_FALSE(stream->finished());
  auto second = stream->next_batch();
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_TRUE(stream->finished());
  // The batch handed out earlier stays readable after the stream moved on.
  EXPECT_EQ((**first)[3].column_count, 1);
}

TEST_F(AgainstPostgres, BatchSizeZeroActsAsOne) {
  Client client = connect();
  auto stream = client.query_stream("SELECT generate_series(1, 3)", 0, codes::format::kBinary);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->batch_size(), 1u);
  std::size_t batches = 0;
  while (true) {
    auto batch = stream->next_batch();
    ASSERT_TRUE(batch);
    if (!*batch) break;
    EXPECT_EQ((*batch)->size(), 1u);
    ++batches;
  }
  EXPECT_EQ(batches, 3u);
}

TEST_F(AgainstPostgres, StatementWithoutRowsHasNoColumns) {
  Client client = connect();
  auto stream = client.query_stream("SET application_name = 'rz'", 8, codes::format::kBinary);
  ASSERT_TRUE(stream);
  auto batch = stream->next_batch();
  ASSERT_TRUE(batch);
  EXPECT_FALSE(*batch);
  EXPECT_FALSE(stream->columns());
  EXPECT_TRUE(stream->finished());
}

TEST_F(AgainstPostgres, CopyFromStdinCsv) {
  Client client = connect();
  ASSERT_TRUE(client.simple_query(
      "DROP TABLE IF EXISTS copied; CREATE TABLE copied (a int, \"b\"\"q\" text)"));
  std::vector<std::string> columns = {"a", "b\"q"};
  auto writer = client.copy_in("copied", columns, "csv");
  ASSERT_TRUE(writer) << writer.error().display();
  writer->reserve(1 << 20);
  const char* chunks[] = {"1,one\n2,", "two\n", "3,\"th,ree\"\n"};
  for (const char* chunk : chunks) {
    ASSERT_TRUE(writer->write(std::as_bytes(std::span(chunk, std::strlen(chunk)))));
  }
  ASSERT_TRUE(writer->flush());
  auto rows = std::move(*writer).finish();
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(*rows, 3u);
  auto count = client.simple_query("SELECT * FROM copied WHERE \"b\"\"q\" = 'th,ree'");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1u);

  // Abandoned copy: the server's error for it is read and dropped.
  auto second = client.copy_in("copied", {}, "csv");
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->write(std::as_bytes(std::span("4,four\n", 7))));
  ASSERT_TRUE(std::move(*second).cancel("changed my mind"));
  count = client.simple_query("SELECT * FROM copied");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 3u);

  // A copy the server refuses fails at the start and leaves the client usable.
  auto refused = client.copy_in("no_such_table", {}, "csv");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sqlstate_code(), std::optional<std::string>("42P01"));
  EXPECT_TRUE(client.simple_query("SELECT 1"));
}

TEST_F(AgainstPostgres, CancelStopsRunningStatementAndConnectionStaysUsable) {
  Client client = connect();
  auto stream = client.query_stream("SELECT pg_sleep(30)", 1, codes::format::kBinary);
  ASSERT_TRUE(stream);
  std::atomic<bool> done{false};
  // The request may arrive before the statement runs; keep asking until the
  // stream reports the end.
  std::thread canceller([&] {
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (!done) {
        EXPECT_TRUE(client.cancel());
      }
    }
  });
  auto batch = stream->next_batch();
  done = true;
  canceller.join();
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().sqlstate_code(),
            std::optional<std::string>(codes::sqlstate::kQueryCanceled));
  auto rows = client.simple_query("SELECT 1");
  ASSERT_TRUE(rows) << rows.error().display();
}

TEST_F(AgainstPostgres, DroppedStreamDrainsAShortRest) {
  Client client = connect();
  {
    auto stream =
        client.query_stream("SELECT i FROM generate_series(1, 500) i", 10, codes::format::kBinary);
    ASSERT_TRUE(stream);
    auto first = stream->next_batch();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->size(), 10u);
  }
  EXPECT_FALSE(client.is_desynchronized());
  EXPECT_TRUE(client.simple_query("SELECT 1"));
}

TEST_F(AgainstPostgres, DroppedStreamWithLongRestDesynchronizes) {
  Client client = connect();
  {
    auto stream =
        client.query_stream("SELECT generate_series(1, 5000000)", 10, codes::format::kBinary);
    ASSERT_TRUE(stream);
    auto first = stream->next_batch();
    ASSERT_TRUE(first && *first);
    // Let the server fill the socket buffers with far more than the drain budget.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_TRUE(client.is_desynchronized());
  auto refused = client.simple_query("SELECT 1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClientErrorKind::Connection);
  EXPECT_EQ(refused.error().message,
            "connection is desynchronized from the server and cannot be reused; discard it and "
            "open a new one");
  EXPECT_NE(Error::from_client_error(refused.error()).display().find("desynchronized"),
            std::string::npos);
  auto stream = client.query_stream("SELECT 1", 1, codes::format::kBinary);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message, std::string(kDesynchronizedText));
}

TEST_F(AgainstPostgres, ClosingUnknownStatementIsServerErrorAndConnectionReady) {
  Client client = connect();
  ASSERT_TRUE(client.simple_query("PREPARE rz_stmt AS SELECT 1"));
  auto slot = client.connection_handle().lock();
  ASSERT_TRUE(slot);
  EXPECT_TRUE(PreparedStatement::close(slot, "rz_stmt"));
  // PostgreSQL closes unknown statements silently; a second close of the same
  // name therefore also succeeds, and the connection is ready either way.
  EXPECT_TRUE(PreparedStatement::close(slot, "rz_stmt"));
  auto again = client.simple_query("EXECUTE rz_stmt");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().sqlstate_code(), std::optional<std::string>("26000"));
  EXPECT_TRUE(client.simple_query("SELECT 1"));
}

TEST_F(AgainstPostgres, HolderCutShortByAnExceptionPoisonsTheConnection) {
  Client client = connect();
  auto slot = client.connection_handle().lock();
  ASSERT_TRUE(slot);
  try {
    auto guard = detail::lock_connection(slot);
    ASSERT_TRUE(guard);
    throw std::runtime_error("cut short mid-exchange");
  } catch (const std::runtime_error&) {
  }
  for (int i = 0; i < 2; ++i) {
    auto refused = client.simple_query("SELECT 1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ClientErrorKind::Connection);
    EXPECT_EQ(refused.error().message, "connection mutex poisoned");
  }
  EXPECT_FALSE(client.query_stream("SELECT 1", 1, codes::format::kBinary));
}

TEST_F(AgainstPostgres, CancelToAnEndpointThatNoLongerListens) {
  test_support::ClosedPort closed;
  auto refused = send_cancel_request(Endpoint::tcp("127.0.0.1", closed.port()), BackendKey{1, 2});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClientErrorKind::Connection);
  EXPECT_NE(
      refused.error().message.find("failed to connect for cancel request to " + closed.address()),
      std::string::npos);
}

// The server closes a cancel connection once it has acted on the request;
// returning before that close would let a late cancel hit the next statement.
TEST(CancelRequest, ReturnsOnlyAfterTheServerClosed) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::atomic<bool> acted{false};
  std::thread server([&] {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    char buf[16];
    std::size_t got = 0;
    while (got < sizeof buf) {
      const ssize_t n = ::recv(c, buf + got, sizeof buf - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    acted.store(true);
    ::close(c);
  });
  auto sent = send_cancel_request(Endpoint::tcp("127.0.0.1", ntohs(a.sin_port)), BackendKey{7, 9});
  EXPECT_TRUE(sent);
  EXPECT_TRUE(acted.load());
  server.join();
  ::close(listener);
}

TEST_F(AgainstPostgres, ConnectFailureNamesTheAddress) {
  Config config = pg_->config(AuthMethod::Trust);
  test_support::ClosedPort closed;
  config.port = closed.port();
  auto client = Client::connect_tcp(config);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, ClientErrorKind::Connection);
  EXPECT_EQ(client.error().message.rfind("failed to connect to " + closed.address() + ": ", 0), 0u);
}

}  // namespace
}  // namespace orvandb::core

namespace orvandb::core {
namespace {

TEST_F(AgainstPostgres, TextsLongerThanAMessageMayCarryAreRefusedBeforeSending) {
  // An untouched private mapping: the refusal reads the length only, so no
  // page of the 1 GiB text is ever made.
  const std::size_t size = (std::size_t{1} << 30) + 1;
  void* text = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(text, MAP_FAILED);
  const std::string_view sql(static_cast<const char*>(text), size);
  Client client = connect();
  auto simple = client.simple_query(sql);
  auto stream = client.query_stream(sql, 16, codes::format::kBinary);
  ::munmap(text, size);
  ASSERT_FALSE(simple);
  EXPECT_EQ(simple.error().kind, ClientErrorKind::Conversion);
  EXPECT_NE(simple.error().message.find("a statement may be at most"), std::string::npos);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind, ClientErrorKind::Conversion);
  EXPECT_FALSE(client.is_desynchronized());
  auto rows = client.simple_query("SELECT 1");
  ASSERT_TRUE(rows) << rows.error().display();
}

TEST_F(AgainstPostgres, TextsWithANulByteAreRefusedBeforeSending) {
  Client client = connect();
  const std::string nul("\0", 1);
  auto simple = client.simple_query("SELECT 'a" + nul + "b'");
  ASSERT_FALSE(simple);
  EXPECT_EQ(simple.error().kind, ClientErrorKind::Conversion);
  EXPECT_EQ(simple.error().message, "query text contains a NUL byte");
  auto stream = client.query_stream("SELECT * FROM \"t" + nul + "\"", 16, codes::format::kBinary);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message, "query text contains a NUL byte");
  const std::vector<std::string> columns{"a" + nul};
  auto copy = client.copy_in("t", columns, "ARROWSTREAM");
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().message, "COPY statement contains a NUL byte");
  // Nothing reached the server: the connection is as it was.
  EXPECT_FALSE(client.is_desynchronized());
  auto rows = client.simple_query("SELECT 1");
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(*rows, 1u);

  Config config = pg_->config(AuthMethod::Trust);
  config.database = "postgres" + nul + "x";
  auto refused = Client::connect_tcp(config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "start-up parameter \"database\" contains a NUL byte");
}

}  // namespace
}  // namespace orvandb::core
