// The engine keeps no worker threads of its own; the helpers join only work
// that lasts, and statements give the same answers with or without them.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "server/engine.hpp"
#include "support/engine_scalar.hpp"

namespace {

using orvand::server::ConnectionOwner;
using orvand::server::Engine;
using orvand::server::EngineOptions;
using orvand::testing::scalar;

std::unique_ptr<Engine> open_engine(const char* threads) {
  EngineOptions options;
  options.threads = threads;
  auto engine = Engine::open(options);
  EXPECT_TRUE(engine) << (engine ? "" : engine.error());
  return engine ? std::move(*engine) : nullptr;
}

template <class F>
bool eventually(F f) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return f();
}

// A table of many row groups: its scan is shared out in parallel tasks (a
// table function such as range() runs as one task).
constexpr const char* kTable = "CREATE TABLE t AS SELECT range AS a FROM range(6000000)";
constexpr const char* kSum = "SELECT sum(a % 7) FROM t";
constexpr const char* kSumValue = "17999997";

TEST(TaskHelpers, EveryEngineThreadIsOursToWake) {
  auto engine = open_engine("4");
  ASSERT_TRUE(engine);
  ConnectionOwner c(*engine->connect());
  EXPECT_EQ(scalar(c.get(), "SELECT current_setting('threads')"), "4");
  EXPECT_EQ(scalar(c.get(), "SELECT current_setting('external_threads')"), "4");
  EXPECT_EQ(engine->helpers().count(), 3u);
  // Nothing was running: no helper was called in.
  EXPECT_EQ(engine->helpers().activations(), 0u);
}

TEST(TaskHelpers, LastingWorkCallsThemInUntilItEnds) {
  auto engine = open_engine("3");
  ASSERT_TRUE(engine);
  auto& helpers = engine->helpers();
  {
    const auto busy = helpers.busy();
    EXPECT_TRUE(eventually([&] { return helpers.active(); }));
  }
  EXPECT_TRUE(eventually([&] { return !helpers.active(); }));
  EXPECT_EQ(helpers.activations(), 1u);
  // Work that overlaps: they stay until the last of it ends.
  auto first = std::make_optional(helpers.busy());
  EXPECT_TRUE(eventually([&] { return helpers.active(); }));
  {
    const auto second = helpers.busy();
    first.reset();
    EXPECT_TRUE(helpers.active());
  }
  EXPECT_TRUE(eventually([&] { return !helpers.active(); }));
}

TEST(TaskHelpers, ALongStatementIsSharedWithThemAndRight) {
  auto engine = open_engine("4");
  ASSERT_TRUE(engine);
  ConnectionOwner c(*engine->connect());
  ASSERT_EQ(scalar(c.get(), kTable), "6000000");
  auto& helpers = engine->helpers();
  // On a loaded machine the statement may end before a helper is scheduled:
  // a few tries.
  for (int i = 0; i < 5 && helpers.tasks_run() == 0; ++i) {
    const auto busy = helpers.busy();
    ASSERT_TRUE(eventually([&] { return helpers.active(); }));
    EXPECT_EQ(scalar(c.get(), kSum), kSumValue);
  }
  EXPECT_GT(helpers.tasks_run(), 0u);
  // Without anything marked busy the statement runs on its own thread alone.
  EXPECT_TRUE(eventually([&] { return !helpers.active(); }));
  const auto before = helpers.tasks_run();
  EXPECT_EQ(scalar(c.get(), kSum), kSumValue);
  EXPECT_EQ(helpers.tasks_run(), before);
}

TEST(TaskHelpers, OneThreadMeansNoHelpers) {
  auto engine = open_engine("1");
  ASSERT_TRUE(engine);
  ConnectionOwner c(*engine->connect());
  EXPECT_EQ(engine->helpers().count(), 0u);
  ASSERT_EQ(scalar(c.get(), kTable), "6000000");
  const auto busy = engine->helpers().busy();
  EXPECT_EQ(scalar(c.get(), kSum), kSumValue);
  EXPECT_FALSE(engine->helpers().active());
}

}  // namespace
