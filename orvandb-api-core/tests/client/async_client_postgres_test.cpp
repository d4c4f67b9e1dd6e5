// The asynchronous client against a real PostgreSQL 15 server.

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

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

class AsyncAgainstPostgres : public ::testing::Test {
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
    std::vector<std::size_t> sizes;
    while (true) {
      auto batch = co_await stream.next_batch();
      if (!batch) co_return std::unexpected(std::move(batch).error());
      if (!*batch) co_return sizes;
      sizes.push_back((*batch)->size());
    }
  }

  inline static std::unique_ptr<TestPostgres> pg_;
  inline static std::string start_error_;
  inline static std::shared_ptr<CaptureSink> sink_;
};

TEST_F(AsyncAgainstPostgres, StartsUpWithEveryAuthenticationMethod) {
  run_async([&]() -> awaitable<void> {
    for (auto method :
         {AuthMethod::Trust, AuthMethod::Password, AuthMethod::Md5, AuthMethod::Scram}) {
      SCOPED_TRACE(TestPostgres::user(method));
      auto client = co_await AsyncClient::connect(pg_->config(method));
      CO_ASSERT_TRUE(client);
      EXPECT_NE(client->backend_key().process_id, 0);
      auto rows = co_await command(*client, "SELECT 1");
      CO_ASSERT_TRUE(rows);
      EXPECT_EQ(*rows, 1u);
    }
  });
}

TEST_F(AsyncAgainstPostgres, WrongOrMissingPasswordIsRefusedAndNeverShown) {
  run_async([&]() -> awaitable<void> {
    for (auto method : {AuthMethod::Password, AuthMethod::Md5, AuthMethod::Scram}) {
      SCOPED_TRACE(TestPostgres::user(method));
      Config config = pg_->config(method);
      config.password = "Wrong-Secret-77q";
      auto client = co_await AsyncClient::connect(config);
      CO_ASSERT_TRUE(!client);
      EXPECT_EQ(client.error().kind, ClientErrorKind::Server);
      EXPECT_EQ(client.error().sqlstate_code(), std::optional<std::string>("28P01"));
      EXPECT_EQ(client.error().display().find("Wrong-Secret-77q"), std::string::npos);
    }
    Config config = pg_->config(AuthMethod::Scram);
    config.password.reset();
    auto client = co_await AsyncClient::connect(config);
    CO_ASSERT_TRUE(!client);
    EXPECT_EQ(client.error().kind, ClientErrorKind::Authentication);
    EXPECT_EQ(client.error().message,
              "server requested SASL authentication but no password provided");
  });
  for (const auto& line : sink_->lines()) {
    EXPECT_EQ(line.find("Wrong-Secret-77q"), std::string::npos) << line;
    for (auto method : {AuthMethod::Password, AuthMethod::Md5, AuthMethod::Scram}) {
      EXPECT_EQ(line.find(TestPostgres::password(method)), std::string::npos) << line;
    }
  }
}

TEST_F(AsyncAgainstPostgres, UnreachableAddressNamesItAfterTheWarning) {
  run_async([&]() -> awaitable<void> {
    Config config = pg_->config(AuthMethod::Trust);
    config.host = "no-such-host.invalid";
    auto client = co_await AsyncClient::connect(config);
    CO_ASSERT_TRUE(!client);
    EXPECT_EQ(client.error().kind, ClientErrorKind::Connection);
    EXPECT_TRUE(client.error().message.starts_with(
        fmt::format("failed to connect to no-such-host.invalid:{}: ", config.port)))
        << client.error().message;
  });
  EXPECT_GE(sink_->count("connection-failed addr=\"no-such-host.invalid:"), 1u);
}

TEST_F(AsyncAgainstPostgres, CommandTagsCountTheFirstNumberedTag) {
  run_async([&]() -> awaitable<void> {
    auto client = co_await connect();
    CO_ASSERT_TRUE(client);
    auto created = co_await command(
        *client, "DROP TABLE IF EXISTS atags; CREATE TABLE atags (a int PRIMARY KEY, b text)");
    CO_ASSERT_TRUE(created);
    struct Case {
      const char* sql;
      std::uint64_t rows;
    };
    const Case cases[] = {
        {"INSERT INTO atags VALUES (1, 'x'), (2, 'y')", 2},
        {"CREATE TABLE IF NOT EXISTS atags2 (a int)", 0},
        {"UPDATE atags SET b = 'z'", 2},
        // MERGE's tag carries its count; the first numbered tag wins.
        {"MERGE INTO atags t USING (VALUES (2), (3)) s(a) ON t.a = s.a "
         "WHEN MATCHED THEN UPDATE SET b = 'm' WHEN NOT MATCHED THEN INSERT VALUES (s.a, 'n')",
         2},
        {"DROP TABLE atags2; INSERT INTO atags VALUES (9, 'q')", 1},
        {"SELECT * FROM atags", 4},
        {"INSERT INTO atags VALUES (10, 'a'); UPDATE atags SET b = 'w'", 1},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.sql);
      auto rows = co_await command(*client, c.sql);
      CO_ASSERT_TRUE(rows);
      EXPECT_EQ(*rows, c.rows);
    }
  });
}

TEST_F(AsyncAgainstPostgres, ServerErrorIsDrainedAndConnectionStaysUsable) {
  run_async([&]() -> awaitable<void> {
    auto client = co_await connect();
    CO_ASSERT_TRUE(client);
    auto failed = co_await client->execute("SELECT * FROM no_such_table_async");
    CO_ASSERT_TRUE(!failed);
    EXPECT_EQ(failed.error().kind, ClientErrorKind::Server);
    EXPECT_EQ(failed.error().sqlstate_code(), std::optional<std::string>("42P01"));
    auto rows = co_await command(*client, "SELECT 1");
    CO_ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, 1u);
  });
}

TEST_F(AsyncAgainstPostgres, TextsWithANulByteAreRefusedBeforeSending) {
  run_async([&]() -> awaitable<void> {
    auto client = co_await connect();
    CO_ASSERT_TRUE(client);
    const std::string sql("SELECT 1\0; DROP TABLE x", 24);
    auto executed = co_await client->execute(sql);
    CO_ASSERT_TRUE(!executed);
    EXPECT_EQ(executed.error().kind, ClientErrorKind::Conversion);
    EXPECT_EQ(executed.error().message, "query text contains a NUL byte");
    auto streamed = co_await client->query_stream(sql, 10, codes::format::kBinary);
    CO_ASSERT_TRUE(!streamed);
    std::vector<std::string> columns = {std::string("a\0b", 3)};
    auto copied = co_await client->copy_in("t", columns, "csv");
    CO_ASSERT_TRUE(!copied);
    EXPECT_EQ(copied.error().message, "COPY statement contains a NUL byte");
    auto rows = co_await command(*client, "SELECT 1");
    CO_ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, 1u);
  });
}

TEST_F(AsyncAgainstPostgres, StreamsLargeResultInBatchesOf65536) {
  run_async([&]() -> awaitable<void> {
    auto client = co_await connect();
    CO_ASSERT_TRUE(client);
    auto stream = co_await client->query_stream(
        "SELECT i::int8 AS id, (i * 0.5)::float8 AS half, 'row-' || i AS label "
        "FROM generate_series(1, 150000) i",
        65'536, codes::format::kBinary);
    CO_ASSERT_TRUE(stream);
    auto sizes = co_await batch_sizes(*stream);
    CO_ASSERT_TRUE(sizes);
    EXPECT_EQ(*sizes, (std::vector<std::size_t>{65'536, 65'536, 18'928}));
    CO_ASSERT_TRUE(stream->schema());
    const auto& cols = *stream->schema();
    CO_ASSERT_TRUE(cols.size() == 3);
    EXPECT_EQ(cols[0].name, "id");
    EXPECT_EQ(cols[0].type_oid, codes::oid::kInt8);
    EXPECT_EQ(cols[2].type_oid, codes::oid::kText);
    EXPECT_TRUE(stream->finished());
    auto r1 = co_await command(*client, "SELECT 1");
    EXPECT_TRUE(r1);
  });
}

TEST_F(AsyncAgainstPostgres, StreamEdgeCases) {
  run_async([&]() -> awaitable<void> {
    auto client = co_await connect();
    CO_ASSERT_TRUE(client);
    {
      // A requested batch size of 0 yields batches of one row.
      auto stream =
          co_await client->query_stream("SELECT generate_series(1, 3)", 0, codes::format::kBinary);
      CO_ASSERT_TRUE(stream);
      auto sizes = co_await batch_sizes(*stream);
      CO_ASSERT_TRUE(sizes);
      EXPECT_EQ(*sizes, (std::vector<std::size_t>{1, 1, 1}));
    }
    {
      // No rows: the schema is stored and the connection released at once.
      auto stream =
          co_await client->query_stream("SELECT 1 AS one WHERE false", 10, codes::format::kBinary);
      CO_ASSERT_TRUE(stream);
      auto batch = co_await stream->next_batch();
      CO_ASSERT_TRUE(batch);
      EXPECT_FALSE(*batch);
      EXPECT_TRUE(stream->schema());
      auto r2 = co_await command(*client, "SELECT 1");
      EXPECT_TRUE(r2);
    }
    {
      // An error after some rows drops them, ends the stream and leaves the
      // connection usable.
      auto stream = co_await client->query_stream(
          "SELECT 10 / (10 - i) FROM generate_series(1, 20) i", 100, codes::format::kBinary);
      CO_ASSERT_TRUE(stream);
      auto batch = co_await stream->next_batch();
      CO_ASSERT_TRUE(!batch);
      EXPECT_EQ(batch.error().sqlstate_code(), std::optional<std::string>("22012"));
      auto after = co_await stream->next_batch();
      CO_ASSERT_TRUE(after);
      EXPECT_FALSE(*after);
      auto r3 = co_await command(*client, "SELECT 1");
      EXPECT_TRUE(r3);
    }
  });
}

TEST_F(AsyncAgainstPostgres, DroppedStreamCancelsAndDesynchronizes) {
  run_async([&]() -> awaitable<void> {
    auto client = co_await connect();
    CO_ASSERT_TRUE(client);
    {
      auto stream = co_await client->query_stream("SELECT generate_series(1, 200000)", 1000,
                                                  codes::format::kBinary);
      CO_ASSERT_TRUE(stream);
      auto batch = co_await stream->next_batch();
      CO_ASSERT_TRUE(batch && *batch);
    }
    auto refused = co_await client->execute("SELECT 1");
    CO_ASSERT_TRUE(!refused);
    EXPECT_EQ(refused.error().kind, ClientErrorKind::Connection);
    EXPECT_EQ(refused.error().message, kDesynchronizedText);
    auto state = client->try_state();
    CO_ASSERT_TRUE(state);
    EXPECT_TRUE(state->desynchronized);
  });
  EXPECT_GE(sink_->count("AsyncQueryStream dropped before completion; connection marked "
                         "desynchronized"),
            1u);
  EXPECT_GE(sink_->count("query-cancel-request"), 1u);
}

TEST_F(AsyncAgainstPostgres, CancelStopsARunningSleep) {
  run_async([&]() -> awaitable<void> {
    auto client = co_await connect();
    CO_ASSERT_TRUE(client);
    auto stream = co_await client->query_stream("SELECT pg_sleep(30)", 1, codes::format::kBinary);
    CO_ASSERT_TRUE(stream);
    std::atomic<bool> done{false};
    // The request may arrive before the statement runs; ask until it ends.
    std::thread canceller([&] {
      while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (!done) {
          EXPECT_TRUE(client->cancel());
        }
      }
    });
    auto batch = co_await stream->next_batch();
    done = true;
    canceller.join();
    CO_ASSERT_TRUE(!batch);
    EXPECT_EQ(batch.error().sqlstate_code(),
              std::optional<std::string>(codes::sqlstate::kQueryCanceled));
    auto r4 = co_await command(*client, "SELECT 1");
    EXPECT_TRUE(r4);
  });
}

std::span<const std::byte> bytes_of(const char* text) {
  return std::as_bytes(std::span(text, std::strlen(text)));
}

TEST_F(AsyncAgainstPostgres, CopyFinishedCancelledAndRefused) {
  run_async([&]() -> awaitable<void> {
    auto client = co_await connect();
    CO_ASSERT_TRUE(client);
    auto created = co_await command(
        *client, "DROP TABLE IF EXISTS acopied; CREATE TABLE acopied (a int, \"b\"\"q\" text)");
    CO_ASSERT_TRUE(created);
    std::vector<std::string> columns = {"a", "b\"q"};
    auto writer = co_await client->copy_in("acopied", columns, "csv");
    CO_ASSERT_TRUE(writer);
    for (const char* chunk : {"1,one\n2,", "two\n", "3,\"th,ree\"\n"}) {
      auto r5 = co_await writer->send(bytes_of(chunk));
      CO_ASSERT_TRUE(r5);
    }
    auto r6 = co_await writer->flush();
    CO_ASSERT_TRUE(r6);
    auto rows = co_await writer->finish();
    CO_ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, 3u);

    auto second = co_await client->copy_in("acopied", {}, "csv");
    CO_ASSERT_TRUE(second);
    auto r7 = co_await second->send(bytes_of("4,four\n"));
    CO_ASSERT_TRUE(r7);
    auto r8 = co_await second->cancel("changed my mind");
    CO_ASSERT_TRUE(r8);
    auto count = co_await command(*client, "SELECT * FROM acopied");
    CO_ASSERT_TRUE(count);
    EXPECT_EQ(*count, 3u);

    auto refused = co_await client->copy_in("no_such_table_async", {}, "csv");
    CO_ASSERT_TRUE(!refused);
    EXPECT_EQ(refused.error().sqlstate_code(), std::optional<std::string>("42P01"));
    auto r9 = co_await command(*client, "SELECT 1");
    EXPECT_TRUE(r9);
  });
}

TEST_F(AsyncAgainstPostgres, DroppedWriterIsCancelledBeforeTheNextExchange) {
  const std::size_t drained_before = sink_->count("drained pending COPY cancel");
  run_async([&]() -> awaitable<void> {
    auto client = co_await connect();
    CO_ASSERT_TRUE(client);
    CO_ASSERT_TRUE(
        co_await command(*client, "DROP TABLE IF EXISTS adropped; CREATE TABLE adropped (a int)"));
    {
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
    EXPECT_EQ(*count, 0u);
    state = client->try_state();
    CO_ASSERT_TRUE(state);
    EXPECT_FALSE(state->pending_copy_cancel);
    EXPECT_FALSE(state->desynchronized);
  });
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
            if (total != static_cast<std::size_t>(10 + t)) co_return;
          }
          ++ok;
        },
        asio::detached);
  }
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
    CO_ASSERT_TRUE(result.index() == 1);
    auto state = client->try_state();
    CO_ASSERT_TRUE(state);
    EXPECT_TRUE(state->desynchronized);
    EXPECT_FALSE(state->at_ready);
    client->cancel_best_effort();
  });
}

TEST_F(AsyncAgainstPostgres, PreparedStatementsRunCloseAndCloseThemselvesWhenDropped) {
  const std::size_t warned_before = sink_->count("AsyncPreparedStatement drop-close failed");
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
