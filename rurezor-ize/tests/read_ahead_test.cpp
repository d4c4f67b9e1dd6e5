/*
 * These tests drive read_ahead, which wraps a source of batches so that some are made before the
 * caller asks for them. The source used here gives each batch a length equal to its place in the
 * sequence and counts its calls, so a length shows order and the counter shows how far the reader
 * ran. One parameterised test follows whole sequences to their end or failure; the others stop
 * early or never ask, then read the counter once the reader has been dropped.
 */
#include "ingest/read_ahead.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "errors/error_code.hpp"

namespace {

using namespace rurezor::ingest;
namespace pa = platform::arrow;
using rurezor::errors::ErrorCode;
using rurezor::errors::McpError;

// Batches of 1, 2, … rows up to `count`, then the end or, with `fail`, a
// failure; `asked` counts the calls.
NextBatch counting(int count, bool fail, std::shared_ptr<std::atomic<int>> asked) {
  // The capture is by copy, so the closure shares ownership of the counter and a test can still
  // read it after the reader is gone.
  return [=]() -> Expected<std::optional<pa::RecordBatch>> {
    const int n = ++*asked;
    // The count rises even on calls past the end, which is how a needless extra call would show.
    if (n > count) {
      if (fail) return std::unexpected(McpError::make(ErrorCode::InternalError, "read failed"));
      return std::optional<pa::RecordBatch>();
    }
    pa::RecordBatch b;
    b.length = n;
    return std::optional<pa::RecordBatch>(std::move(b));
  };
}

struct AheadCase {
  const char* what;
  int count;
  bool fail;
  ReadStart start = ReadStart::FirstCall;
};

class ReadAhead : public ::testing::TestWithParam<AheadCase> {};

TEST_P(ReadAhead, HandsOnEveryBatchAndTheEndInOrder) {
  const AheadCase& c = GetParam();
  auto asked = std::make_shared<std::atomic<int>>(0);
  auto next = read_ahead(counting(c.count, c.fail, asked), 2, c.start);
  for (int i = 1; i <= c.count; ++i) {
    auto b = next();
    ASSERT_TRUE(b.has_value()) << c.what;
    ASSERT_TRUE(b->has_value()) << c.what;
    EXPECT_EQ((*b)->length, i) << c.what;
  }
  auto last = next();
  if (c.fail) {
    ASSERT_FALSE(last.has_value()) << c.what;
    EXPECT_EQ(last.error().message, "read failed");
  } else {
    ASSERT_TRUE(last.has_value()) << c.what;
    EXPECT_FALSE(last->has_value()) << c.what;
  }
  // Nothing is asked past the end or a failure.
  auto again = next();
  // After a failure the next call gives the plain end, not the same error again.
  EXPECT_TRUE(again.has_value() && !again->has_value()) << c.what;
  // One call beyond the batches finds the end or the failure: 50 batches make 51 calls.
  EXPECT_EQ(asked->load(), c.count + 1) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadAhead,
    ::testing::Values(AheadCase{"no batch", 0, false}, AheadCase{"many batches", 50, false},
                      AheadCase{"a failure after batches", 5, true},
                      AheadCase{"a failure first", 0, true},
                      AheadCase{"many, read from the start", 50, false, ReadStart::Now},
                      AheadCase{"a failure first, read from the start", 0, true, ReadStart::Now}));

TEST(ReadAheadStops, DroppedEarlyItAsksForNoMoreThanItKeeps) {
  auto asked = std::make_shared<std::atomic<int>>(0);
  {
    // The inner scope drops the reader before the counter is read, while the source still has
    // nearly a million batches to give.
    auto next = read_ahead(counting(1'000'000, false, asked), 2);
    auto b = next();
    ASSERT_TRUE(b.has_value() && b->has_value());
  }
  // The one taken, two kept ready and one made while waiting for room.
  EXPECT_LE(asked->load(), 4);
}

TEST(ReadAheadStops, StartedNowReadsAheadUnaskedAndNoFurther) {
  auto asked = std::make_shared<std::atomic<int>>(0);
  {
    auto next = read_ahead(counting(1'000'000, false, asked), 2, ReadStart::Now);
    // The source may run on another thread, so the count is polled; the deadline turns a reader
    // that never gets to three into a failed check, not a hang.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (asked->load() < 3 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Two kept ready and one made while waiting for room.
    EXPECT_EQ(asked->load(), 3);
    auto b = next();
    ASSERT_TRUE(b.has_value() && b->has_value());
    EXPECT_EQ((*b)->length, 1);
  }
  // Taking one batch makes room for one more call, so three can become four.
  EXPECT_LE(asked->load(), 4);
}

TEST(ReadAheadStops, NeverAskedStartsNoThread) {
  auto asked = std::make_shared<std::atomic<int>>(0);
  { auto next = read_ahead(counting(3, false, asked)); }
  // With no start given and no call to next, the source is left untouched.
  EXPECT_EQ(asked->load(), 0);
}

}  // namespace
