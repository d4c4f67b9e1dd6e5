// A streaming result's chunks, fetched by the caller or ahead on a thread
// of their own: every row once and in order however the two ways take
// turns (the caller fetching itself while the thread has not begun),
// a failure after rows comes after them with the result's error, a thread
// stopped before it runs never fetches, and stopping with chunks waiting
// loses none.

#include "engine/chunk_source.hpp"

#include <duckdb.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

namespace {

using orvand::engine::ChunkOwner;
using orvand::engine::ChunkSource;
using orvand::engine::ResultOwner;

class ChunkSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(duckdb_open(nullptr, &db_), DuckDBSuccess);
    ASSERT_EQ(duckdb_connect(db_, &conn_), DuckDBSuccess);
  }
  void TearDown() override {
    duckdb_disconnect(&conn_);
    duckdb_close(&db_);
  }
  void stream(const std::string& sql, ResultOwner& result) {
    duckdb_prepared_statement stmt = nullptr;
    ASSERT_EQ(duckdb_prepare(conn_, sql.c_str(), &stmt), DuckDBSuccess);
    ASSERT_EQ(duckdb_execute_prepared_streaming(stmt, result.out()), DuckDBSuccess);
    duckdb_destroy_prepare(&stmt);
  }
  duckdb_database db_ = nullptr;
  duckdb_connection conn_ = nullptr;
};

// Checks that the chunk continues the ids from `next_id`; false at the end.
bool take(ChunkSource& source, ResultOwner& result, std::int64_t& next_id, bool& ordered) {
  ChunkOwner c = source.next(result.get());
  if (!c.get()) return false;
  const idx_t n = duckdb_data_chunk_get_size(c.get());
  const auto* ids = static_cast<const std::int64_t*>(
      duckdb_vector_get_data(duckdb_data_chunk_get_vector(c.get(), 0)));
  for (idx_t i = 0; i < n; ++i) ordered = ordered && ids[i] == next_id++;
  return true;
}

TEST_F(ChunkSourceTest, EveryRowOnceAndInOrderAsTheWaysTakeTurns) {
  constexpr std::int64_t kRows = 1000000;
  ResultOwner result;
  stream("SELECT i, repeat('x', 20) FROM range(" + std::to_string(kRows) + ") t(i)", result);
  ChunkSource source;
  std::int64_t next_id = 0;
  bool ordered = true;
  int turn = 0;
  while (true) {
    // Ten chunks by the caller, then ten ahead, stopped at once or later.
    if (turn % 20 == 10) source.fetch_ahead(result.get());
    if (turn % 20 == 0 || turn % 37 == 0) source.stop();
    if (!take(source, result, next_id, ordered)) break;
    ++turn;
  }
  EXPECT_TRUE(ordered);
  EXPECT_EQ(next_id, kRows);
  EXPECT_EQ(duckdb_result_error(result.get()), nullptr);
  // After the end, fetching ahead has nothing to do and next stays empty.
  source.fetch_ahead(result.get());
  EXPECT_EQ(source.next(result.get()).get(), nullptr);
}

TEST_F(ChunkSourceTest, TheCallerAndAThreadJustStartedShareAShortAnswer) {
  // A few chunks, taken at once after fetching ahead begins: the caller
  // often fetches before the thread runs, at times the end as well.
  constexpr std::int64_t kRows = 5 * 2048 + 100;
  for (int run = 0; run < 200; ++run) {
    ResultOwner result;
    stream("SELECT i FROM range(" + std::to_string(kRows) + ") t(i)", result);
    ChunkSource source;
    std::int64_t next_id = 0;
    bool ordered = true;
    ASSERT_TRUE(take(source, result, next_id, ordered));
    source.fetch_ahead(result.get());
    while (take(source, result, next_id, ordered)) {
    }
    ASSERT_TRUE(ordered) << "run " << run;
    ASSERT_EQ(next_id, kRows) << "run " << run;
    EXPECT_EQ(source.next(result.get()).get(), nullptr);
    source.stop();
  }
}

TEST_F(ChunkSourceTest, AThreadStoppedBeforeItRunsLeavesTheResultAlone) {
  // Stopped at once: the thread, often not running yet, must not fetch
  // when it does run, after the caller has taken every row itself and the
  // result is gone.
  constexpr std::int64_t kRows = 3 * 2048 + 7;
  for (int run = 0; run < 200; ++run) {
    std::int64_t next_id = 0;
    bool ordered = true;
    {
      ResultOwner result;
      stream("SELECT i FROM range(" + std::to_string(kRows) + ") t(i)", result);
      ChunkSource source;
      source.fetch_ahead(result.get());
      source.stop();
      while (take(source, result, next_id, ordered)) {
      }
      // Fetching ahead again after a stop: the new thread's turn, the old
      // one's ended.
      source.fetch_ahead(result.get());
      EXPECT_EQ(source.next(result.get()).get(), nullptr);
      source.stop();
    }
    ASSERT_TRUE(ordered) << "run " << run;
    ASSERT_EQ(next_id, kRows) << "run " << run;
  }
}

TEST_F(ChunkSourceTest, AFailureAfterRowsComesAfterThemWithTheResultsError) {
  constexpr std::int64_t kFailAt = 300000;
  ResultOwner result;
  stream("SELECT CASE WHEN i = " + std::to_string(kFailAt) +
             " THEN error('stop here') ELSE i END FROM range(600000) t(i)",
         result);
  ChunkSource source;
  std::int64_t next_id = 0;
  bool ordered = true;
  ASSERT_TRUE(take(source, result, next_id, ordered));
  source.fetch_ahead(result.get());
  while (take(source, result, next_id, ordered)) {
  }
  EXPECT_TRUE(ordered);
  EXPECT_LE(next_id, kFailAt);
  EXPECT_GT(next_id, 0);
  const char* e = duckdb_result_error(result.get());
  ASSERT_NE(e, nullptr);
  EXPECT_NE(std::string(e).find("stop here"), std::string::npos) << e;
}

TEST_F(ChunkSourceTest, StoppingWithChunksWaitingLosesNone) {
  constexpr std::int64_t kRows = 200000;
  ResultOwner result;
  stream("SELECT i FROM range(" + std::to_string(kRows) + ") t(i)", result);
  ChunkSource source;
  std::int64_t next_id = 0;
  bool ordered = true;
  source.fetch_ahead(result.get());
  ASSERT_TRUE(take(source, result, next_id, ordered));
  // Let the thread fill what it may hold, then stop it with them waiting.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  source.stop();
  while (take(source, result, next_id, ordered)) {
  }
  EXPECT_TRUE(ordered);
  EXPECT_EQ(next_id, kRows);
}

TEST_F(ChunkSourceTest, GoingAwayWhileFetchingAheadIsClean) {
  ResultOwner result;
  stream("SELECT i FROM range(100000000) t(i)", result);
  {
    ChunkSource source;
    source.fetch_ahead(result.get());
    std::int64_t next_id = 0;
    bool ordered = true;
    ASSERT_TRUE(take(source, result, next_id, ordered));
  }
  result.reset();
}

}  // namespace
