// The asynchronous connection, its transport, transactions and results
// against the engine stand-in.

#include <gtest/gtest.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "async_run.hpp"
#include "capture_sink.hpp"
#include "engine_fixture.hpp"
#include "log.hpp"
#include "orvandb/async_connection.hpp"
#include "orvandb/async_transaction.hpp"
#include "orvandb/async_transport.hpp"
#include "orvandb/core/log.hpp"

namespace orvandb {
namespace {

using asio::awaitable;
using test::run_async;
using testing::AgainstEngine;
using testing::TempDir;

// Adds a capturing log sink to the engine fixture, so that tests can count warnings as well as
// check results.
class AsyncAgainstEngine : public AgainstEngine {
 protected:
  static void SetUpTestSuite() {
    // This static function hides the one of the base class, so the base version has to be called
    // by hand; without it the engine would not be set up for this suite.
    AgainstEngine::SetUpTestSuite();
    sink_ = std::make_shared<test::CaptureSink>();
    library_log()->sinks().push_back(sink_);
    // Loggers write errors only until a program sets them up; the warnings
    // checked here must get through.
    library_log()->set_level(spdlog::level::debug);
    // The core has a logger of its own, so the sink and the level are set on both.
    core::core_logger()->sinks().push_back(sink_);
    core::core_logger()->set_level(spdlog::level::debug);
  }

  static std::string endpoint() { return engine_->endpoint().value(); }

  static awaitable<std::optional<AsyncConnection>> open(
      const TempDir& dir, CreateMode mode = CreateMode::CreateAndReplace) {
    auto conn = co_await AsyncConnection::connect(endpoint(), dir.path() / "scratch.orvan", mode);
    // The message after `<<` is evaluated only when the check fails, so `error()` is not touched
    // on a good connection.
    EXPECT_TRUE(conn) << conn.error().display();
    if (!conn) co_return std::nullopt;
    co_return std::move(*conn);
  }

  // One sink for the whole suite. Its messages add up from test to test, so a test has to compare
  // counts from before and after, not expect an absolute number.
  inline static std::shared_ptr<test::CaptureSink> sink_;
};

TEST(SplitHostPort, ReadsTheLastColonAndFallsBackTo7483) {
  struct Case {
    const char* text;
    const char* host;
    std::uint16_t port;
  };
  // Whenever the text behind the last colon is no usable port, the host still loses that text and
  // the port becomes 7483. 65536 is one more than 16 bits can hold, a leading plus is accepted if
  // digits follow it, and a minus is not. In "[::1]:900" only the last colon separates, and the
  // brackets stay in the host.
  const Case cases[] = {
      {"localhost:7483", "localhost", 7483},
      {"127.0.0.1:600", "127.0.0.1", 600},
      {"127.0.0.1", "127.0.0.1", 7483},
      {"h:", "h", 7483},
      {"h:+80", "h", 80},
      {"h:65536", "h", 7483},
      {"h:auto", "h", 7483},
      {"[::1]:900", "[::1]", 900},
      {"h:-1", "h", 7483},
      {"h:+", "h", 7483},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [host, port] = async_transport::split_host_port(c.text);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
  // The scheme is recognised whatever its case.
  EXPECT_EQ(transport_from_endpoint("HTTP://h:1"), Transport::Tcp);
}

// Needs no engine and so no fixture: the endpoint text itself is refused, with a configuration
// error that says what is wrong with it.
TEST(AsyncTransport, RefusesBadPipeDescriptors) {
  run_async([&]() -> awaitable<void> {
    auto pipe = co_await AsyncConnection::connect("qnl.pipe://server-without-pipe-part", "x.orvan",
                                                  CreateMode::DoNotCreate);
    CO_ASSERT_TRUE(!pipe);
    EXPECT_TRUE(pipe.error().get_if<Error::Config>());
    EXPECT_NE(pipe.error().display().find("invalid named pipe endpoint: "), std::string::npos)
        << pipe.error().display();
  });
}

TEST_F(AsyncAgainstEngine, CommandsCountTheFirstNumberedTag) {
  TempDir dir;
  run_async([&]() -> awaitable<void> {
    auto conn = co_await open(dir);
    CO_ASSERT_TRUE(conn);
    struct Case {
      const char* sql;
      std::uint64_t rows;
    };
    // The statements build on each other and must stay in this order: the tables are created
    // before they are filled, and the UPDATE reports 2 because of the two rows inserted earlier.
    // CREATE TABLE has no number in its tag and counts as 0; a SELECT counts the rows it returned.
    const Case cases[] = {
        {"CREATE TABLE t (a INTEGER, b VARCHAR)", 0},
        {"INSERT INTO t VALUES (1, 'x'), (2, 'y')", 2},
        {"CREATE TABLE u (a INTEGER)", 0},
        {"INSERT INTO u VALUES (1)", 1},
        {"SELECT a FROM u", 1},
        {"UPDATE t SET b = 'z'", 2},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.sql);
      auto rows = co_await conn->execute_command(c.sql);
      if (!rows) {
        ADD_FAILURE() << rows.error().display();
        co_return;
      }
      EXPECT_EQ(*rows, c.rows);
    }
    // The table landed in the attached database, first on the search path.
    auto row = co_await conn->fetch_one("SELECT COUNT(*) FROM scratch.public.t");
    CO_ASSERT_TRUE(row);
    EXPECT_EQ(row->value(0), core::types::Value(std::int64_t{2}));

    auto failed = co_await conn->execute_command("SELECT * FROM no_such_table");
    CO_ASSERT_TRUE(!failed);
    EXPECT_TRUE(failed.error().get_if<Error::Server>());
    EXPECT_TRUE(failed.error().sqlstate());
    // An error from the server ends the statement, not the connection: the next command must go
    // through.
    auto after = co_await conn->execute_command("SELECT 1");
    CO_ASSERT_TRUE(after);
  });
}

TEST_F(AsyncAgainstEngine, CreateModesTolerateNothing) {
  TempDir dir;
  run_async([&]() -> awaitable<void> {
    auto first = co_await open(dir, CreateMode::Create);
    CO_ASSERT_TRUE(first);
    // The file exists now: Create fails the connect with the engine's error.
    auto again = co_await AsyncConnection::connect(endpoint(), dir.path() / "scratch.orvan",
                                                   CreateMode::Create);
    CO_ASSERT_TRUE(!again);
    // 42P04 is the SQLSTATE for a database that already exists. DoNotCreate, tried next on the
    // same file, accepts it as it is.
    EXPECT_EQ(again.error().sqlstate(), std::optional<std::string>("42P04"));
    auto plain = co_await AsyncConnection::connect(endpoint(), dir.path() / "scratch.orvan",
                                                   CreateMode::DoNotCreate);
    CO_ASSERT_TRUE(plain);
    // A path with a double quote is sent with the quote doubled.
    std::filesystem::create_directories(dir.path() / "we\"ird");
    auto quoted = co_await AsyncConnection::connect(
        endpoint(), dir.path() / "we\"ird" / "sales.orvan", CreateMode::CreateAndReplace);
    CO_ASSERT_TRUE(quoted);
    auto created = co_await quoted->execute_command("CREATE TABLE s (a INTEGER)");
    CO_ASSERT_TRUE(created);
    auto row = co_await quoted->fetch_one("SELECT COUNT(*) FROM sales.public.s");
    CO_ASSERT_TRUE(row);
  });
}

TEST_F(AsyncAgainstEngine, FetchOneAndTheDesynchronizationAt65536Rows) {
  TempDir dir;
  run_async([&]() -> awaitable<void> {
    auto conn = co_await open(dir);
    CO_ASSERT_TRUE(conn);
    auto none = co_await conn->fetch_one("SELECT 1 WHERE false");
    CO_ASSERT_TRUE(!none);
    EXPECT_EQ(none.error().display(), Error{Error::Conversion{"Query returned no rows"}}.display());
    auto created = co_await conn->execute_command("CREATE TABLE f (a INTEGER)");
    CO_ASSERT_TRUE(created);
    // `fetch_one` reports an error because an INSERT returns no row, but the statement has run all
    // the same: the count that follows finds it.
    auto insert = co_await conn->fetch_one("INSERT INTO f VALUES (7)");
    CO_ASSERT_TRUE(!insert);
    auto count = co_await conn->fetch_one("SELECT COUNT(*) FROM f");
    CO_ASSERT_TRUE(count);
    EXPECT_EQ(count->value(0), core::types::Value(std::int64_t{1}));

    // 65,535 rows end inside the first batch: the connection stays usable.
    auto short_result = co_await conn->fetch_one("SELECT * FROM range(65535)");
    CO_ASSERT_TRUE(short_result);
    auto usable = co_await conn->execute_command("SELECT 1");
    CO_ASSERT_TRUE(usable);
    // 65,536 rows fill the first batch before the end is read: the result is
    // cut off unfinished, and the connection is given up.
    auto long_result = co_await conn->fetch_one("SELECT * FROM range(65536)");
    // The caller still gets its row, the first one with the value 0; the price shows only at the
    // next use of the connection.
    CO_ASSERT_TRUE(long_result);
    EXPECT_EQ(long_result->value(0), core::types::Value(std::int64_t{0}));
    auto refused = co_await conn->execute_command("SELECT 1");
    CO_ASSERT_TRUE(!refused);
    EXPECT_NE(refused.error().display().find("desynchronized"), std::string::npos);
    // Commands and queries are checked separately, since both have to refuse a connection in this
    // state.
    auto refused_query = co_await conn->fetch_one("SELECT 1");
    CO_ASSERT_TRUE(!refused_query);
    EXPECT_NE(refused_query.error().display().find("desynchronized"), std::string::npos);
  });
}

TEST_F(AsyncAgainstEngine, ResultSetChunksAndSchema) {
  TempDir dir;
  run_async([&]() -> awaitable<void> {
    auto conn = co_await open(dir);
    CO_ASSERT_TRUE(conn);
    {
      // Exactly one full batch. After it the end has not been read yet, so `finished` is still
      // false, and it takes one more `next_chunk` to learn that nothing follows. This is the state
      // in which `fetch_one` abandons its result in the test above.
      auto results = co_await conn->execute_query("SELECT range AS n FROM range(65536)");
      CO_ASSERT_TRUE(results);
      auto first = co_await results->next_chunk();
      CO_ASSERT_TRUE(first && *first);
      EXPECT_EQ((*first)->size(), 65'536u);
      EXPECT_FALSE(results->finished());
      auto schema = results->schema();
      CO_ASSERT_TRUE(schema);
      EXPECT_EQ((*schema)[0].name, "n");
      // The rows carry the same schema that the result set reports.
      EXPECT_EQ((**first)[0].columns(), schema);
      auto end = co_await results->next_chunk();
      CO_ASSERT_TRUE(end);
      EXPECT_FALSE(*end);
      EXPECT_TRUE(results->finished());
    }
    {
      auto created = co_await conn->execute_command("CREATE TABLE r (a INTEGER)");
      CO_ASSERT_TRUE(created);
      // A statement without a result set goes through the same path: its first chunk is already
      // the end, and no schema ever appears.
      auto results = co_await conn->execute_query("INSERT INTO r VALUES (1)");
      CO_ASSERT_TRUE(results);
      auto chunk = co_await results->next_chunk();
      CO_ASSERT_TRUE(chunk);
      EXPECT_FALSE(*chunk);
      EXPECT_FALSE(results->schema());
    }
    {
      auto results = co_await conn->execute_query("SELECT * FROM no_such_table");
      // Running the query succeeds even though the table does not exist; the server's error
      // arrives with the first chunk. Callers therefore have to check both steps.
      CO_ASSERT_TRUE(results);
      auto chunk = co_await results->next_chunk();
      CO_ASSERT_TRUE(!chunk);
      EXPECT_TRUE(chunk.error().sqlstate());
    }
    // All three results were read to their end or to their error, so the connection is free for
    // another command.
    auto usable = co_await conn->execute_command("SELECT 1");
    EXPECT_TRUE(usable);
  });
}

TEST_F(AsyncAgainstEngine, TransactionsCommitRollBackAndWarnWhenDropped) {
  TempDir dir;
  // The count before the test, because the sink may already hold warnings from other tests of the
  // suite.
  const std::size_t warned_before = sink_->count("AsyncTransaction dropped without explicit");
  run_async([&]() -> awaitable<void> {
    auto conn = co_await open(dir);
    CO_ASSERT_TRUE(conn);
    auto created = co_await conn->execute_command("CREATE TABLE x (a INTEGER)");
    CO_ASSERT_TRUE(created);
    {
      // The guard only marks the transaction; the statements themselves still go through the
      // connection.
      auto tx = co_await AsyncTransaction::begin(*conn);
      CO_ASSERT_TRUE(tx);
      auto inserted = co_await conn->execute_command("INSERT INTO x VALUES (1)");
      CO_ASSERT_TRUE(inserted);
      auto committed = co_await tx->commit();
      CO_ASSERT_TRUE(committed);
    }
    {
      auto tx = co_await AsyncTransaction::begin(*conn);
      CO_ASSERT_TRUE(tx);
      auto inserted = co_await conn->execute_command("INSERT INTO x VALUES (2)");
      CO_ASSERT_TRUE(inserted);
      auto rolled = co_await tx->rollback();
      CO_ASSERT_TRUE(rolled);
    }
    {
      // A COMMIT that fails (the transaction is aborted) warns about nothing.
      auto tx = co_await AsyncTransaction::begin(*conn);
      CO_ASSERT_TRUE(tx);
      auto failed = co_await conn->execute_command("SELECT * FROM no_such_table");
      CO_ASSERT_TRUE(!failed);
      // Whether this COMMIT reports success or an error is left open. What matters is that the
      // guard counts as ended by it and stays silent when it goes out of scope.
      auto committed = co_await tx->commit();
      (void)committed;
      auto state = conn->try_state();
      // 'I' means idle, outside a transaction. If the COMMIT left the connection in any other
      // state, a rollback has to clear it before the next transaction can begin.
      if (state && state->transaction_status != 'I') {
        auto rolled = co_await conn->rollback();
        CO_ASSERT_TRUE(rolled);
      }
    }
    {
      // Dropped without commit or rollback: the one guard of the four that must warn.
      auto tx = co_await AsyncTransaction::begin(*conn);
      CO_ASSERT_TRUE(tx);
    }
    // Nothing was sent for the dropped guard: the engine is still inside it.
    auto state = conn->try_state();
    CO_ASSERT_TRUE(state);
    // 'T' means inside a transaction. The guard's destructor only logs, so ending the transaction
    // is left to the explicit rollback below.
    EXPECT_EQ(state->transaction_status, 'T');
    auto rolled = co_await conn->rollback();
    CO_ASSERT_TRUE(rolled);
    auto count = co_await conn->fetch_one("SELECT COUNT(*) FROM x");
    CO_ASSERT_TRUE(count);
    // Of the two inserted rows only the one with the value 1 was committed; the one with 2 was
    // rolled back.
    EXPECT_EQ(count->value(0), core::types::Value(std::int64_t{1}));
  });
  // Exactly one more than before: the committed, the rolled back and the aborted transaction must
  // not have added a warning.
  EXPECT_EQ(sink_->count("AsyncTransaction dropped without explicit commit/rollback"),
            warned_before + 1);
}

}  // namespace
}  // namespace orvandb
