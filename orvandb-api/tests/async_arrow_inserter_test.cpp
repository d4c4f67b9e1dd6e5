// The asynchronous Arrow inserter against the running engine stand-in: a
// whole IPC stream lands with COPY n, a dropped inserter's queued CopyFail
// leaves no rows and a usable connection, and the server's type check
// reaches the caller.

#include "orvandb/async_arrow_inserter.hpp"

#include <gtest/gtest.h>

#include "arrow_batches.hpp"
#include "async_run.hpp"
#include "engine_fixture.hpp"

namespace orvandb::testing {
namespace {

using asio::awaitable;
using test::run_async;

// Helpers for a scratch database with one table. They report failures with EXPECT macros, because
// gtest's ASSERT macros expand to a plain `return`, which a coroutine may not contain.
class AsyncArrowInserterTest : public AgainstEngine {
 protected:
  // The identifiers are quoted to keep their capitals, so queries must quote them as well. `id` is
  // a BIGINT to match the 64-bit integers in the batches; the type mismatch test replaces this
  // statement to break that match.
  static constexpr const char* kCreatePeople =
      "CREATE TABLE \"People\" (id BIGINT NOT NULL, \"Name\" TEXT)";
  // A connection on a database where `create` made the People table.
  static awaitable<std::optional<AsyncConnection>> open(const TempDir& dir,
                                                        const char* create = kCreatePeople) {
    auto conn = co_await AsyncConnection::connect(
        engine_->endpoint().value(), dir.path() / "scratch.orvan", CreateMode::CreateAndReplace);
    EXPECT_TRUE(conn) << conn.error().display();
    // The failure is already recorded, so the caller gets an empty optional and has to check it
    // before using the connection.
    if (!conn) co_return std::nullopt;
    auto made = co_await conn->execute_command(create);
    EXPECT_TRUE(made) << made.error().display();
    if (!made) co_return std::nullopt;
    co_return std::move(*conn);
  }
  // The first value of `sql`'s first row is the BIGINT `expected`.
  static awaitable<void> expect_scalar(AsyncConnection& conn, std::string_view sql,
                                       std::int64_t expected) {
    auto row = co_await conn.fetch_one(sql);
    EXPECT_TRUE(row) << row.error().display();
    // A failed query has been reported above; the guard keeps the comparison from reading a row
    // that is not there.
    if (row) {
      EXPECT_EQ(row->value(0), core::types::Value(expected)) << sql;
    }
  }
  static awaitable<void> expect_count(AsyncConnection& conn, std::int64_t expected) {
    co_await expect_scalar(conn, "SELECT count(*) FROM \"People\"", expected);
  }
};

TEST_F(AsyncArrowInserterTest, AWholeStreamLandsWithTheServersRowCount) {
  TempDir dir;
  run_async([&]() -> awaitable<void> {
    auto conn = co_await open(dir);
    CO_ASSERT_TRUE(conn);
    auto inserter = AsyncArrowInserter::make(*conn, people());
    CO_ASSERT_TRUE(inserter);
    // The batches hold 3 and 5000 rows, so the ids run from 0 to 5002 and 5003 rows are expected.
    const auto stream = stream_of({batch_of(0, 3), batch_of(3, 5000)});
    CO_ASSERT_TRUE(!stream.empty());
    auto sent = co_await inserter->insert_data(stream);
    CO_ASSERT_TRUE(sent);
    // An empty piece changes nothing.
    auto nothing = co_await inserter->insert_data({});
    CO_ASSERT_TRUE(nothing);
    EXPECT_EQ(inserter->total_bytes(), stream.size());
    // The empty piece is accepted but not counted: the bytes are those of the stream, and the
    // number of chunks stays 1.
    EXPECT_EQ(inserter->chunks(), 1u);
    // `execute` is called on an rvalue: it ends the copy and uses up the inserter, which is why
    // the byte and chunk counts are read beforehand.
    auto rows = co_await std::move(*inserter).execute();
    CO_ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, 5003u);
    co_await expect_count(*conn, 5003);
    // The count says nothing about content. This looks up the very last row by its name and checks
    // its id, so both columns must have arrived, and in step with each other.
    co_await expect_scalar(*conn, "SELECT max(id) FROM \"People\" WHERE \"Name\" = 'n5002'", 5002);
  });
}

TEST_F(AsyncArrowInserterTest, AStreamSentInPiecesLandsWhole) {
  TempDir dir;
  run_async([&]() -> awaitable<void> {
    auto conn = co_await open(dir);
    CO_ASSERT_TRUE(conn);
    auto inserter = AsyncArrowInserter::make(*conn, people());
    CO_ASSERT_TRUE(inserter);
    const auto stream = stream_of({batch_of(0, 3), batch_of(3, 5000), batch_of(5003, 7)});
    const std::span<const std::byte> all(stream);
    // Before the stream's first piece there is nothing to continue.
    auto early = co_await inserter->insert_record_batches(all.subspan(0, 8));
    CO_ASSERT_TRUE(!early);
    EXPECT_NE(early.error().display().find("No Arrow stream was started."), std::string::npos);
    // The cuts ignore message boundaries. Integer division may leave a remainder, which the last
    // piece takes along: 100 bytes would be sent as 33, 33 and 34.
    const std::size_t cut = all.size() / 3;
    CO_ASSERT_TRUE(co_await inserter->insert_data(all.subspan(0, cut)));
    CO_ASSERT_TRUE(co_await inserter->insert_record_batches(all.subspan(cut, cut)));
    CO_ASSERT_TRUE(co_await inserter->insert_record_batches(all.subspan(2 * cut)));
    EXPECT_EQ(inserter->total_bytes(), stream.size());
    EXPECT_EQ(inserter->chunks(), 3u);
    auto rows = co_await std::move(*inserter).execute();
    CO_ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, 5010u);
    co_await expect_count(*conn, 5010);
  });
}

TEST_F(AsyncArrowInserterTest, WithoutDataNothingIsSent) {
  TempDir dir;
  run_async([&]() -> awaitable<void> {
    auto conn = co_await open(dir);
    CO_ASSERT_TRUE(conn);
    auto inserter = AsyncArrowInserter::make(*conn, people());
    CO_ASSERT_TRUE(inserter);
    // With no piece ever inserted there is no copy to finish, so the result is zero rows and the
    // connection is still at ready for the next command.
    auto rows = co_await std::move(*inserter).execute();
    CO_ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, 0u);
    EXPECT_EQ(conn->try_state().value().at_ready, true);
  });
}

TEST_F(AsyncArrowInserterTest, ASecondStreamIsRefusedAndTheFirstStillLands) {
  TempDir dir;
  run_async([&]() -> awaitable<void> {
    auto conn = co_await open(dir);
    CO_ASSERT_TRUE(conn);
    auto inserter = AsyncArrowInserter::make(*conn, people());
    CO_ASSERT_TRUE(inserter);
    const auto stream = stream_of({batch_of(0, 4)});
    auto first = co_await inserter->insert_data(stream);
    CO_ASSERT_TRUE(first);
    // A complete stream brings its own schema, and one copy accepts only one. The refusal must
    // leave the byte count alone and the copy open, so that `execute` still lands 4 rows and not
    // 8.
    auto again = co_await inserter->insert_data(stream);
    CO_ASSERT_TRUE(!again);
    EXPECT_NE(again.error().display().find("Arrow schema was already sent."), std::string::npos)
        << again.error().display();
    EXPECT_EQ(inserter->total_bytes(), stream.size());
    auto rows = co_await std::move(*inserter).execute();
    CO_ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, 4u);
  });
}

TEST_F(AsyncArrowInserterTest, DroppedInserterQueuesCopyFailAndTheConnectionWorks) {
  TempDir dir;
  run_async([&]() -> awaitable<void> {
    auto conn = co_await open(dir);
    CO_ASSERT_TRUE(conn);
    {
      // The inner scope makes the inserter go away with data sent but without `execute`. A
      // destructor cannot await, so it can only leave a note on the connection that the copy is to
      // be cancelled.
      auto inserter = AsyncArrowInserter::make(*conn, people());
      CO_ASSERT_TRUE(inserter);
      const auto stream = stream_of({batch_of(0, 100)});
      auto sent = co_await inserter->insert_data(stream);
      CO_ASSERT_TRUE(sent);
    }
    // The CopyFail waits for the next exchange, which sends it first and
    // swallows the server's answer to it.
    const auto state = conn->try_state();
    CO_ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(state->pending_copy_cancel);
    // This query does two jobs: it is the exchange that carries the waiting CopyFail, and its
    // count of 0 shows that none of the 100 rows stayed.
    co_await expect_count(*conn, 0);
    EXPECT_FALSE(conn->try_state().value().pending_copy_cancel);
    // A full second insert proves more than the flag does: the same connection can go through
    // another copy from start to end.
    auto again = AsyncArrowInserter::make(*conn, people());
    CO_ASSERT_TRUE(again);
    const auto two = stream_of({batch_of(0, 2)});
    auto sent = co_await again->insert_data(two);
    CO_ASSERT_TRUE(sent);
    auto rows = co_await std::move(*again).execute();
    CO_ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, 2u);
    co_await expect_count(*conn, 2);
  });
}

TEST_F(AsyncArrowInserterTest, TypeMismatchIsTheServers42804) {
  TempDir dir;
  run_async([&]() -> awaitable<void> {
    // The batches carry 64-bit ids, and the column here is a 32-bit INTEGER.
    auto conn = co_await open(dir, "CREATE TABLE \"People\" (id INTEGER, \"Name\" TEXT)");
    CO_ASSERT_TRUE(conn);
    auto inserter = AsyncArrowInserter::make(*conn, people());
    CO_ASSERT_TRUE(inserter);
    const auto stream = stream_of({batch_of(0, 10)});
    auto sent = co_await inserter->insert_data(stream);
    // The server may refuse the data as it arrives or at CopyDone.
    Result<std::uint64_t> result = std::unexpected(Error{Error::Internal{"not sent"}});
    if (sent) {
      result = co_await std::move(*inserter).execute();
    } else {
      result = std::unexpected(sent.error());
    }
    CO_ASSERT_TRUE(!result);
    EXPECT_EQ(result.error().sqlstate().value_or(""), "42804") << result.error().display();
    // The refused copy left no rows, and the connection still answers queries afterwards.
    co_await expect_count(*conn, 0);
  });
}

TEST_F(AsyncArrowInserterTest, RefusesADefinitionWithoutColumns) {
  TempDir dir;
  run_async([&]() -> awaitable<void> {
    auto conn = co_await open(dir);
    CO_ASSERT_TRUE(conn);
    // The definition has a name and no columns. `make` itself refuses it, and the connection stays
    // at ready.
    auto inserter = AsyncArrowInserter::make(*conn, TableDefinition{"t"});
    CO_ASSERT_TRUE(!inserter);
    EXPECT_NE(inserter.error().display().find("Table definition must have at least one column"),
              std::string::npos);
    EXPECT_TRUE(conn->try_state().value().at_ready);
  });
}

}  // namespace
}  // namespace orvandb::testing
