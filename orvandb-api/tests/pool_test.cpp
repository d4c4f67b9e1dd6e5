// The connection pool against the engine stand-in.

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "async_run.hpp"
#include "capture_sink.hpp"
#include "engine_fixture.hpp"
#include "orvandb/async_transaction.hpp"
#include "orvandb/core/log.hpp"
#include "orvandb/pool.hpp"
#include "test_support/ports.hpp"

namespace orvandb {
namespace {

using asio::awaitable;
using test::run_async;
using testing::AgainstEngine;
using testing::TempDir;
using namespace asio::experimental::awaitable_operators;

// Gives each test its own I/O context and database folder, while the log sink is shared by the
// whole suite. Pools are locals of the test or of run_with_pool(), so they are destroyed before
// the context that their sockets belong to.
class PoolAgainstEngine : public AgainstEngine {
 protected:
  // This hides the base class's static function of the same name, so the base set-up runs only
  // because it is called here.
  static void SetUpTestSuite() {
    AgainstEngine::SetUpTestSuite();
    sink_ = std::make_shared<test::CaptureSink>();
    core::core_logger()->sinks().push_back(sink_);
    core::core_logger()->set_level(spdlog::level::debug);
  }

  // At most `max_size` connections, checked on recycle, to a fresh database in
  // the test's own folder.
  [[nodiscard]] PoolConfig config(std::size_t max_size) const {
    PoolConfig c;
    c.endpoint = engine_->endpoint().value();
    // The folder belongs to one test, so no database file is carried over from another.
    c.database = (dir_.path() / "pooled.orvan").string();
    c.max_size = max_size;
    c.validate_on_recycle = true;
    // Tests that care who creates the database override this mode on their copy.
    c.create_mode = CreateMode::CreateAndReplace;
    return c;
  }

  // Builds a pool from `c` and runs `body` with it to its end.
  void run_with_pool(const PoolConfig& c,
                     const std::function<awaitable<void>(ConnectionPool&)>& body) {
    auto pool = ConnectionPool::build(c);
    ASSERT_TRUE(pool) << pool.error().display();
    // The coroutine refers to `pool` and `body` by reference, so it has to finish before this
    // function returns.
    run_async(io_, [&]() -> awaitable<void> { co_await body(*pool); });
  }

  // The backend's process id serves as the identity of a connection: the same id from two
  // check-outs means the same connection was reused.
  static std::int32_t pid(PooledConnection& conn) {
    return conn->wire_client()->backend_key().process_id;
  }

  // The next connection handed out is a new one, not `old`, and it answers.
  static awaitable<void> expect_new_connection(ConnectionPool& pool, std::int32_t old) {
    // The caller must have dropped its own handle first. In a pool of one, this check-out would
    // otherwise wait for a slot that never comes free.
    auto conn = co_await pool.get();
    // GoogleTest's own ASSERT macros contain a plain return, which a coroutine does not allow, so
    // coroutine bodies use the CO_ variants.
    CO_ASSERT_TRUE(conn);
    EXPECT_NE(pid(*conn), old);
    // A different id alone would not show that the new connection works, so a statement is run on
    // it.
    auto usable = co_await (*conn)->execute_command("SELECT 1");
    EXPECT_TRUE(usable);
  }

  asio::io_context io_;
  TempDir dir_;
  inline static std::shared_ptr<test::CaptureSink> sink_;
};

TEST_F(PoolAgainstEngine, FourConnectionsServeSixteenTransactionsWithoutLoss) {
  auto pool = ConnectionPool::build(config(4));
  ASSERT_TRUE(pool) << pool.error().display();
  // The table has to exist before the tasks start. The handle is dropped when this coroutine ends,
  // which leaves all four slots to them.
  run_async(io_, [&]() -> awaitable<void> {
    auto conn = co_await pool->get();
    CO_ASSERT_TRUE(conn);
    auto created =
        co_await (*conn)->execute_command("CREATE TABLE loads (task INTEGER, n INTEGER)");
    CO_ASSERT_TRUE(created);
  });

  // Several threads drive the tasks, so the pool's bookkeeping is shared for real.
  std::mutex in_use_mutex;
  // Ids of the connections that tasks hold right now. An insert that finds its id already present
  // means two tasks were given the same connection.
  std::set<std::int32_t> in_use;
  std::atomic<int> done{0};
  std::atomic<int> overlaps{0};
  std::atomic<std::size_t> most{0};
  for (int task = 0; task < 16; ++task) {
    // Spawning only queues the task; it starts once the threads below run the context. `task` is
    // copied because the loop variable changes, while the rest may be captured by reference since
    // the threads are joined before those locals go.
    asio::co_spawn(
        io_,
        [&, task]() -> awaitable<void> {
          auto conn = co_await pool->get();
          if (!conn) {
            ADD_FAILURE() << conn.error().display();
            // Leaving early skips the increment of `done`, so a failed task also shows up in the
            // final count.
            co_return;
          }
          const std::int32_t id = pid(*conn);
          {
            std::lock_guard lock(in_use_mutex);
            if (!in_use.insert(id).second) ++overlaps;
          }
          std::size_t size = pool->size();
          while (size > most.load() && !most.compare_exchange_weak(size, size)) {
          }
          // The first star opens the result and the second reaches the connection behind the
          // pooled handle. The inserts below go through the same connection and so belong to this
          // transaction.
          auto tx = co_await AsyncTransaction::begin(**conn);
          if (!tx) {
            ADD_FAILURE() << tx.error().display();
            co_return;
          }
          for (int n = 0; n < 25; ++n) {
            const std::string sql = fmt::format("INSERT INTO loads VALUES ({}, {})", task, n);
            auto inserted = co_await (*conn)->execute_command(sql);
            if (!inserted) {
              ADD_FAILURE() << inserted.error().display();
              co_return;
            }
          }
          auto committed = co_await tx->commit();
          if (!committed) {
            ADD_FAILURE() << committed.error().display();
            co_return;
          }
          {
            // The id must leave the set while the handle is still held. Were it erased after the
            // handle went back, another task could receive the connection first and be counted as
            // an overlap that never happened.
            std::lock_guard lock(in_use_mutex);
            in_use.erase(id);
          }
          ++done;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io_.run(); });
  for (auto& t : threads) t.join();
  // A context that ran out of work stays stopped until it is restarted; without this, the
  // run_async() below would find it stopped.
  io_.restart();
  EXPECT_EQ(done.load(), 16);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_LE(most.load(), 4u);
  EXPECT_LE(pool->size(), 4u);

  run_async(io_, [&]() -> awaitable<void> {
    auto conn = co_await pool->get();
    CO_ASSERT_TRUE(conn);
    auto count = co_await (*conn)->fetch_one("SELECT COUNT(*) FROM loads");
    CO_ASSERT_TRUE(count);
    // 16 tasks of 25 rows make 400. A lost insert or a transaction that was not committed would
    // lower the count.
    EXPECT_EQ(count->value(0), core::types::Value(std::int64_t{16 * 25}));
  });
}

TEST_F(PoolAgainstEngine, PoolsSharingABudgetNeverHoldMoreConnectionsThanIt) {
  // Two pools of four under a budget of three: together they never make more
  // than three connections, every task is still served (it waits, it is not
  // refused), and no connection outlives its task to keep the budget.
  auto budget = std::make_shared<core::AsyncSemaphore>(3);
  auto a_config = config(4);
  a_config.budget = budget;
  auto b_config = config(4);
  b_config.budget = budget;
  // Only `a` creates the database. If `b` used CreateAndReplace too, its first connect would
  // replace the database that `a` is already using.
  b_config.create_mode = CreateMode::DoNotCreate;
  auto a = ConnectionPool::build(a_config);
  auto b = ConnectionPool::build(b_config);
  ASSERT_TRUE(a && b);
  // The database exists before the pool that only attaches it is asked.
  run_async(io_, [&]() -> awaitable<void> {
    auto first = co_await a->get();
    CO_ASSERT_TRUE(first);
  });
  std::atomic<int> done{0};
  std::atomic<std::size_t> most{0};
  for (int task = 0; task < 12; ++task) {
    // Even tasks use `a` and odd ones `b`, six each, so both pools compete for the permits.
    ConnectionPool& pool = task % 2 == 0 ? *a : *b;
    asio::co_spawn(
        io_,
        [&]() -> awaitable<void> {
          auto conn = co_await pool.get();
          if (!conn) {
            ADD_FAILURE() << conn.error().display();
            co_return;
          }
          std::size_t both = a->size() + b->size();
          std::size_t seen = most.load();
          // Raises `most` to the largest sum seen. A failed exchange reloads `seen`, so the loop
          // tries again only while this sum is still larger: with 1 stored and a sum of 3 it
          // writes 3, and with 3 already stored it stops.
          while (both > seen && !most.compare_exchange_weak(seen, both)) {
          }
          // Holding the connection for 20 ms makes the tasks overlap; quick ones might never reach
          // the budget.
          asio::steady_timer hold(co_await asio::this_coro::executor,
                                  std::chrono::milliseconds(20));
          co_await hold.async_wait(asio::use_awaitable);
          auto answered = co_await (*conn)->execute_command("SELECT 1");
          EXPECT_TRUE(answered);
          ++done;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io_.run(); });
  for (auto& t : threads) t.join();
  io_.restart();
  EXPECT_EQ(done.load(), 12);
  EXPECT_LE(most.load(), 3u);
  // An idle connection kept by one pool would go on using a permit that the other may be waiting
  // for, so nothing may remain in either.
  EXPECT_EQ(a->size() + b->size(), 0u);
  EXPECT_EQ(a->idle() + b->idle(), 0u);
}

TEST_F(PoolAgainstEngine, CreateModeRunsOnlyOnTheFirstSuccessfulConnect) {
  auto c = config(4);
  // CreateAndReplace would hide a repeated creation by succeeding again; plain Create makes it an
  // error.
  c.create_mode = CreateMode::Create;
  run_with_pool(c, [](ConnectionPool& pool) -> awaitable<void> {
    // Four at once: a second CREATE DATABASE would fail with "already exists".
    std::vector<PooledConnection> held;
    for (int i = 0; i < 4; ++i) {
      auto conn = co_await pool.get();
      CO_ASSERT_TRUE(conn);
      // Moving the handle out keeps it past this iteration. Dropped here, it would return to the
      // pool and the next round would reuse it instead of opening another.
      held.push_back(std::move(*conn));
    }
    EXPECT_EQ(pool.size(), 4u);
  });
}

TEST_F(PoolAgainstEngine, EngineThatIsDownFailsEveryCheckOutAndKeepsNothing) {
  auto c = config(2);
  // Stays in scope for the whole test because the pool connects to its address each time it is
  // asked.
  test_support::ClosedPort closed;
  c.endpoint = closed.address();
  run_with_pool(c, [&](ConnectionPool& pool) -> awaitable<void> {
    // The second round shows that one failed connect does not keep the pool from trying again.
    for (int i = 0; i < 2; ++i) {
      auto conn = co_await pool.get();
      CO_ASSERT_TRUE(!conn);
      const std::string text = conn.error().display();
      // The pool puts its own text in front, and the cause, with the address, must still be
      // readable after it.
      EXPECT_TRUE(text.starts_with("Error occurred while creating a new object: ")) << text;
      EXPECT_NE(text.find("failed to connect to " + closed.address()), std::string::npos) << text;
    }
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(pool.idle(), 0u);
  });
}

TEST_F(PoolAgainstEngine, RecycledConnectionsAreCheckedAndBrokenOnesReplaced) {
  // With a single slot, the next check-out has to deal with the very connection that was just
  // given back.
  run_with_pool(config(1), [](ConnectionPool& pool) -> awaitable<void> {
    std::int32_t first = 0;
    {
      auto conn = co_await pool.get();
      CO_ASSERT_TRUE(conn);
      first = pid(*conn);
    }
    {
      // Reused after its "SELECT 1".
      auto conn = co_await pool.get();
      CO_ASSERT_TRUE(conn);
      EXPECT_EQ(pid(*conn), first);
      // Desynchronize it: a result cut off after its first chunk.
      auto results = co_await (*conn)->execute_query("SELECT * FROM range(200000)");
      CO_ASSERT_TRUE(results);
      auto chunk = co_await results->next_chunk();
      CO_ASSERT_TRUE(chunk);
    }
    // Replaced silently by a new connection.
    co_await expect_new_connection(pool, first);
    // The replacement takes the broken connection's slot; counting both would give 2.
    EXPECT_EQ(pool.size(), 1u);
  });
}

TEST_F(PoolAgainstEngine, DroppedTransactionIsRolledBackBeforeReuse) {
  run_with_pool(config(1), [](ConnectionPool& pool) -> awaitable<void> {
    std::int32_t first = 0;
    {
      auto conn = co_await pool.get();
      CO_ASSERT_TRUE(conn);
      first = pid(*conn);
      // Created before the transaction begins, so the rollback removes the row but leaves the
      // table to be counted.
      auto created = co_await (*conn)->execute_command("CREATE TABLE kept (a INTEGER)");
      CO_ASSERT_TRUE(created);
      auto tx = co_await AsyncTransaction::begin(**conn);
      CO_ASSERT_TRUE(tx);
      auto inserted = co_await (*conn)->execute_command("INSERT INTO kept VALUES (1)");
      CO_ASSERT_TRUE(inserted);
      // Neither COMMIT nor ROLLBACK: the guard and then the handle are dropped.
    }
    auto conn = co_await pool.get();
    CO_ASSERT_TRUE(conn);
    // The same id shows that the connection was cleaned up and kept, not replaced by a new one.
    EXPECT_EQ(pid(*conn), first);
    auto state = (*conn)->try_state();
    CO_ASSERT_TRUE(state);
    // In PostgreSQL's protocol 'I' means idle, outside any transaction; an open one would show
    // 'T'.
    EXPECT_EQ(state->transaction_status, 'I');
    auto count = co_await (*conn)->fetch_one("SELECT COUNT(*) FROM kept");
    CO_ASSERT_TRUE(count);
    EXPECT_EQ(count->value(0), core::types::Value(std::int64_t{0}));
  });
}

TEST_F(PoolAgainstEngine, TaskCancelledMidExchangeDoesNotReturnItsConnection) {
  run_with_pool(config(1), [](ConnectionPool& pool) -> awaitable<void> {
    std::int32_t first = 0;
    {
      auto conn = co_await pool.get();
      CO_ASSERT_TRUE(conn);
      first = pid(*conn);
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer timer(ex, std::chrono::milliseconds(100));
      // The timer wins while the statement still runs; its read is cancelled.
      auto statement = [&]() -> awaitable<void> {
        auto r = co_await (*conn)->execute_command(
            "SELECT COUNT(*) FROM range(3000000000) t(a) WHERE a % 7 = 3");
        if (r) ADD_FAILURE() << "the statement ended before the timer";
        // The cancelled read may report its cancellation; any other error is a real failure.
        if (!r && r.error().display().find("cancelled") == std::string::npos) {
          ADD_FAILURE() << r.error().display();
        }
      };
      // The operator cancels the loser and waits for it to end, so nothing still uses `conn` when
      // the scope closes. Index 1 is the second operand, the timer.
      auto raced = co_await (statement() || timer.async_wait(asio::use_awaitable));
      CO_ASSERT_TRUE(raced.index() == 1);
      (*conn)->wire_client()->cancel_best_effort();
    }
    // The reply to the statement was never read, so the connection must be discarded, not counted
    // as idle.
    EXPECT_EQ(pool.size(), 0u);
    co_await expect_new_connection(pool, first);
  });
}

TEST_F(PoolAgainstEngine, WaitForASlotCanBeCancelledWithoutLosingTheSlot) {
  run_with_pool(config(1), [](ConnectionPool& pool) -> awaitable<void> {
    {
      // Takes the only slot, so the check-out below can do nothing but wait.
      auto held = co_await pool.get();
      CO_ASSERT_TRUE(held);
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer timer(ex, std::chrono::milliseconds(50));
      auto wait = [&]() -> awaitable<void> {
        auto r = co_await pool.get();
        if (r) ADD_FAILURE() << "a second connection was handed out";
      };
      auto raced = co_await (wait() || timer.async_wait(asio::use_awaitable));
      CO_ASSERT_TRUE(raced.index() == 1);
    }
    // `held` has been dropped by now. If the cancelled wait had used up the slot, this line would
    // wait forever: the test would hang, not report a failed check.
    auto conn = co_await pool.get();
    CO_ASSERT_TRUE(conn);
  });
}

// An engine of eight slots keeps one from pooled connections. With seven
// plain connections open the pool's connect is refused as "too many
// clients"; the pool waits it out instead of failing the task, a plain
// connection still gets the reserved slot meanwhile, and the check-out is
// served once plain connections leave.
TEST(PoolOnAFullEngine, RefusedConnectWaitsForAFreeSlot) {
  // No executable is passed to start() below, so the engine is found through this variable;
  // checking it first gives a clear failure.
  ASSERT_NE(std::getenv("ORVAND_PATH"), nullptr);
  ServerParameters parameters;
  parameters.set("max_connections", "8");
  auto started = OrvanProcess::start(std::nullopt, parameters);
  ASSERT_TRUE(started) << started.error().display();
  const std::string endpoint = started->endpoint().value();
  // Opens a blocking connection that does not go through the pool, so it may use the slot kept
  // from pooled ones.
  const auto plain = [&] {
    return Connection::open(blocking_connection::default_config(endpoint));
  };
  std::vector<Connection> held;
  for (int i = 0; i < 7; ++i) {
    auto c = plain();
    ASSERT_TRUE(c) << i << ": " << c.error().display();
    held.push_back(std::move(*c));
  }
  TempDir dir;
  PoolConfig config;
  config.endpoint = endpoint;
  config.database = (dir.path() / "pooled.orvan").string();
  config.create_mode = CreateMode::CreateAndReplace;
  // Declared before the pool: its idle connections' sockets belong to the
  // context and must be closed while it still exists.
  asio::io_context io;
  auto pool = ConnectionPool::build(config);
  ASSERT_TRUE(pool) << pool.error().display();
  bool released = false;
  run_async(io, [&]() -> awaitable<void> {
    auto make_room = [&]() -> awaitable<void> {
      // The pause gives the check-out time to be refused and start waiting before any room is
      // made.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::use_awaitable);
      auto reserved = plain();
      EXPECT_TRUE(reserved) << reserved.error().display();
      // Set before a connection closes, so a check-out served by the freed slot must find it true.
      released = true;
      // `reserved` is still open, which makes eight. Closing one would leave seven, the number at
      // which the pool is refused; closing two leaves six and lets it in.
      held.pop_back();
      held.pop_back();
    };
    auto check_out = [&]() -> awaitable<void> {
      auto conn = co_await pool->get();
      if (!conn) ADD_FAILURE() << conn.error().display();
      CO_ASSERT_TRUE(conn);
      // False here would mean the check-out was served while the engine was still full.
      EXPECT_TRUE(released);
      auto answered = co_await (*conn)->execute_command("SELECT 1");
      EXPECT_TRUE(answered);
    };
    // Both coroutines run side by side and both must end. Awaiting check_out() alone first would
    // never finish, since make_room() is what frees the slot.
    co_await (check_out() && make_room());
  });
}

}  // namespace
}  // namespace orvandb
