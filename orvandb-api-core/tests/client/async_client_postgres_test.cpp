// The asynchronous client against a real PostgreSQL 15 server: the cases only
// it has (dropped writers, tasks sharing or abandoning a connection, prepared
// statements). Those it shares with the blocking client run over both drivers
// in both_clients_postgres_test.cpp.

#include <atomic>
#include <chrono>
#include <cstring>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "async_run.hpp"
#include "capture_sink.hpp"
#include "orvandb/core/client/async_client.hpp"
#include "orvandb/core/client/async_copy_in.hpp"
#include "orvandb/core/client/async_prepared.hpp"
#include "orvandb/core/client/async_query_stream.hpp"
#include "orvandb/core/log.hpp"
#include "orvandb/core/protocol/codes.hpp"
#include "postgres_suite.hpp"
#include "test_postgres.hpp"

namespace orvandb::core {
namespace {

using asio::awaitable;
using test::AuthMethod;
using test::CaptureSink;
using test::run_async;
using test::TestPostgres;
namespace backend = protocol::backend;
namespace codes = protocol;

// The tests here drive coroutines to completion on an io_context and check what the client does
// when its objects are dropped, cancelled or shared. A usual test connects, creates its table or
// statement, provokes the event, then reads the connection's state and the captured log lines. The
// helpers return failures as values, and the coroutine bodies check them with CO_ASSERT_TRUE,
// because the plain gtest ASSERT macros use return, which a coroutine may not. The log sink is
// shared by the tests, so log checks compare with an earlier count or ask only for a minimum.
class AsyncAgainstPostgres : public test::PostgresSuite<AsyncAgainstPostgres> {
 protected:
  // A failed connect is recorded as a test failure and answered with nullopt, so callers must
  // check the result before dereferencing it.
  static awaitable<std::optional<AsyncClient>> connect(AuthMethod method = AuthMethod::Trust) {
    auto client = co_await AsyncClient::connect(pg_->config(method));
    EXPECT_TRUE(client) << client.error().display();
    if (!client) co_return std::nullopt;
    co_return std::move(*client);
  }

  // The affected-row count of a command, the way the library reads it.
  static awaitable<ClientResult<std::uint64_t>> command(AsyncClient& client, std::string_view sql) {
    auto messages = co_await client.execute(sql);
    if (!messages) co_return std::unexpected(std::move(messages).error());
    auto all = messages->all();
    co_return backend::rows_affected(all);
  }

  // Drains a stream, answering the size of each batch.
  static awaitable<ClientResult<std::vector<std::size_t>>> batch_sizes(AsyncQueryStream& stream) {
    // There are two layers to unwrap: the outer result carries an error, the inner optional is
    // empty at the end of the stream. Ten rows read in batches of 3 give 3, 3, 3, 1.
    std::vector<std::size_t> sizes;
    while (true) {
      auto batch = co_await stream.next_batch();
      if (!batch) co_return std::unexpected(std::move(batch).error());
      if (!*batch) co_return sizes;
      sizes.push_back((*batch)->size());
    }
  }
};

// Borrows the text without its terminating NUL. The callers pass literals, which stay valid while
// a coroutine is suspended in send().
std::span<const std::byte> bytes_of(const char* text) {
  return std::as_bytes(std::span(text, std::strlen(text)));
}

TEST_F(AsyncAgainstPostgres, DroppedWriterIsCancelledBeforeTheNextExchange) {
  const std::size_t drained_before = sink_->count("drained pending COPY cancel");
  run_async([&]() -> awaitable<void> {
    auto client = co_await connect();
    CO_ASSERT_TRUE(client);
    CO_ASSERT_TRUE(
        co_await command(*client, "DROP TABLE IF EXISTS adropped; CREATE TABLE adropped (a int)"));
    {
      // The writer lives only in this block and gets neither finish nor cancel, so its destructor
      // runs while the COPY is still open on the server. A destructor cannot await, so the cancel
      // is only queued, which is the state checked right after.
      auto writer = co_await client->copy_in("adropped", {}, "csv");
      CO_ASSERT_TRUE(writer);
      auto r10 = co_await writer->send(bytes_of("1\n"));
      CO_ASSERT_TRUE(r10);
      auto r11 = co_await writer->send(bytes_of("2\n"));
      CO_ASSERT_TRUE(r11);
    }
    auto state = client->try_state();
    CO_ASSERT_TRUE(state);
    EXPECT_TRUE(state->pending_copy_cancel);
    // The next command sends the CopyFail, swallows its error and
    // ReadyForQuery, then runs normally: none of the rows were copied.
    auto count = co_await command(*client, "SELECT * FROM adropped");
    CO_ASSERT_TRUE(count);
    // Both sends succeeded, yet the table is empty: a COPY that ends in CopyFail keeps none of its
    // rows.
    EXPECT_EQ(*count, 0u);
    state = client->try_state();
    CO_ASSERT_TRUE(state);
    EXPECT_FALSE(state->pending_copy_cancel);
    EXPECT_FALSE(state->desynchronized);
  });
  // Exactly one more drain than before: the later exchange must not send a second CopyFail.
  EXPECT_EQ(sink_->count("drained pending COPY cancel — connection restored"), drained_before + 1);
  EXPECT_GE(sink_->count("Queued best-effort CopyFail"), 1u);
}

TEST_F(AsyncAgainstPostgres, WriterDroppedWhileTheConnectionIsBusyDesynchronizesIt) {
  run_async([&]() -> awaitable<void> {
    auto client = co_await connect();
    CO_ASSERT_TRUE(client);
    CO_ASSERT_TRUE(
        co_await command(*client, "DROP TABLE IF EXISTS abusy; CREATE TABLE abusy (a int)"));
    auto started = co_await client->copy_in("abusy", {}, "csv");
    CO_ASSERT_TRUE(started);
    // Held in an optional so that reset() can destroy the writer at a chosen moment, inside the
    // block where the lock is taken.
    std::optional<AsyncCopyInWriter> writer(std::move(*started));
    auto r12 = co_await writer->send(bytes_of("1\n"));
    CO_ASSERT_TRUE(r12);
    {
      // Another holder of the connection at the moment of the drop.
      auto guard = detail::try_lock_async(client->slot());
      CO_ASSERT_TRUE(guard);
      writer.reset();
    }
    auto refused = co_await client->execute("SELECT 1");
    CO_ASSERT_TRUE(!refused);
    EXPECT_EQ(refused.error().message, kDesynchronizedText);
  });
  EXPECT_GE(sink_->count("and the connection mutex was locked"), 1u);
}

// Eight tasks share one client on a single thread, so they can switch only where one awaits. Each
// expects its own row count, 10 to 17, and a row that reached the wrong task would change a total.
TEST_F(AsyncAgainstPostgres, ExchangesOfConcurrentTasksDoNotInterleave) {
  asio::io_context io;
  std::optional<AsyncClient> client;
  run_async(io, [&]() -> awaitable<void> { client = co_await connect(); });
  ASSERT_TRUE(client);
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    asio::co_spawn(
        io,
        [&, t]() -> awaitable<void> {
          for (int i = 0; i < 20; ++i) {
            const std::string sql = fmt::format("SELECT generate_series(1, {})", 10 + t);
            auto stream = co_await client->query_stream(sql, 3, codes::format::kBinary);
            if (!stream) co_return;
            auto sizes = co_await batch_sizes(*stream);
            if (!sizes) co_return;
            std::size_t total = 0;
            for (auto s : *sizes) total += s;
            // For t = 3 the batches are 3, 3, 3, 3, 1, together 13. A detached task has no caller
            // to report to, so on any mismatch or error it returns early and leaves ok short of 8.
            if (total != static_cast<std::size_t>(10 + t)) co_return;
          }
          ++ok;
        },
        asio::detached);
  }
  // Returns once the tasks have finished and no work is left.
  io.run();
  EXPECT_EQ(ok.load(), 8);
}

TEST_F(AsyncAgainstPostgres, TaskCancelledMidReadLeavesTheConnectionDesynchronized) {
  using namespace asio::experimental::awaitable_operators;
  run_async([&]() -> awaitable<void> {
    auto client = co_await connect();
    CO_ASSERT_TRUE(client);
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, std::chrono::milliseconds(300));
    // The timer wins; the read of the sleeping statement's reply is cancelled.
    auto result =
        co_await (client->execute("SELECT pg_sleep(5)") || timer.async_wait(asio::use_awaitable));
    // Index 1 is the timer's branch: 300 ms pass long before the 5 second sleep ends, and the
    // operator then cancels the other side.
    CO_ASSERT_TRUE(result.index() == 1);
    auto state = client->try_state();
    CO_ASSERT_TRUE(state);
    // The statement was sent but its reply was not read. A later command would take that reply for
    // its own, so the connection must not be used again.
    EXPECT_TRUE(state->desynchronized);
    EXPECT_FALSE(state->at_ready);
    // Asks the server to stop the sleep instead of letting it run on after the test.
    client->cancel_best_effort();
  });
}

TEST_F(AsyncAgainstPostgres, PreparedStatementsRunCloseAndCloseThemselvesWhenDropped) {
  const std::size_t warned_before = sink_->count("AsyncPreparedStatement drop-close failed");
  // Declared before the client, so it is destroyed after it; the client's socket depends on this
  // context. Both outlive the separate runs below.
  asio::io_context io;
  std::optional<AsyncClient> client;
  run_async(io, [&]() -> awaitable<void> {
    client = co_await connect();
    CO_ASSERT_TRUE(client);
    auto stmt = co_await AsyncPreparedStatement::prepare(
        *client, "s_series", "SELECT i::int8 AS n FROM generate_series(1, 5) i");
    CO_ASSERT_TRUE(stmt);
    CO_ASSERT_TRUE(stmt->columns() && stmt->columns()->size() == 1);
    EXPECT_EQ((*stmt->columns())[0].name, "n");
    // The same statement is executed twice, each time in batches of 2, 2 and 1. Reading up to the
    // empty batch ends one exchange before the next begins.
    for (int round = 0; round < 2; ++round) {
      auto stream = co_await stmt->execute(2, codes::format::kBinary);
      CO_ASSERT_TRUE(stream);
      std::size_t total = 0;
      while (true) {
        auto batch = co_await stream->next_batch();
        CO_ASSERT_TRUE(batch);
        if (!*batch) break;
        total += (*batch)->size();
      }
      EXPECT_EQ(total, 5u);
    }
    auto closed = co_await stmt->close();
    CO_ASSERT_TRUE(closed);
    // The name is free again.
    auto again = co_await AsyncPreparedStatement::prepare(*client, "s_series", "SELECT 1");
    CO_ASSERT_TRUE(again);
    // Dropped unclosed on the runtime's thread: closed by a background task.
  });
  run_async(io, [&]() -> awaitable<void> {
    // Success again depends on the name being free, this time through the close started by the
    // drop at the end of the previous run.
    auto reused = co_await AsyncPreparedStatement::prepare(*client, "s_series", "SELECT 2");
    CO_ASSERT_TRUE(reused);
    auto closed = co_await reused->close();
    CO_ASSERT_TRUE(closed);
  });
  EXPECT_EQ(sink_->count("AsyncPreparedStatement drop-close failed"), warned_before);

  // Dropped outside any runtime: nothing can close it, so the connection is
  // given up.
  std::optional<AsyncPreparedStatement> orphan;
  run_async(io, [&]() -> awaitable<void> {
    auto stmt = co_await AsyncPreparedStatement::prepare(*client, "s_orphan", "SELECT 3");
    CO_ASSERT_TRUE(stmt);
    // Moved out of the coroutine so that the statement survives the end of the run and can be
    // dropped while nothing is running on io.
    orphan.emplace(std::move(*stmt));
  });
  orphan.reset();
  auto state = client->try_state();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->desynchronized);
  EXPECT_GE(sink_->count("server-side statement slot leaked and connection marked desynchronized"),
            1u);
}

}  // namespace
}  // namespace orvandb::core
