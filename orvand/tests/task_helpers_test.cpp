// The engine keeps no worker threads of its own; the helpers join only work
// that lasts, and statements give the same answers with or without them.

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "engine/engine.hpp"
#include "support/engine_scalar.hpp"

namespace {

using orvand::engine::ConnectionOwner;
using orvand::engine::Engine;
using orvand::engine::EngineOptions;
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
// table function such as range() runs as one task). The sum is one pipeline,
// a scan into an aggregate, cut into as many tasks as there are threads when
// it starts.
constexpr const char* kTable = "CREATE TABLE t AS SELECT range AS a FROM range(6000000)";
constexpr const char* kSum = "SELECT sum(thread_mark(a) % 7) FROM t";
constexpr const char* kSumValue = "17999997";

// thread_mark(x) returns x and notes the thread that ran it: which threads
// took part in a scan.
class ThreadMarks {
 public:
  void add() {
    std::lock_guard lock(mu_);
    seen_.insert(std::this_thread::get_id());
  }
  std::set<std::thread::id> take() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mu_;
  std::set<std::thread::id> seen_;
};

void thread_mark(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
  static_cast<ThreadMarks*>(duckdb_scalar_function_get_extra_info(info))->add();
  const idx_t n = duckdb_data_chunk_get_size(input);
  const auto* in = static_cast<const std::int64_t*>(
      duckdb_vector_get_data(duckdb_data_chunk_get_vector(input, 0)));
  std::copy_n(in, n, static_cast<std::int64_t*>(duckdb_vector_get_data(output)));
}

void register_thread_mark(duckdb_connection c, ThreadMarks& marks) {
  duckdb_scalar_function f = duckdb_create_scalar_function();
  duckdb_scalar_function_set_name(f, "thread_mark");
  duckdb_logical_type bigint = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
  duckdb_scalar_function_add_parameter(f, bigint);
  duckdb_scalar_function_set_return_type(f, bigint);
  duckdb_destroy_logical_type(&bigint);
  duckdb_scalar_function_set_function(f, thread_mark);
  duckdb_scalar_function_set_extra_info(f, &marks, nullptr);
  ASSERT_EQ(duckdb_register_scalar_function(c, f), DuckDBSuccess);
  duckdb_destroy_scalar_function(&f);
}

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

// Spins on the calling thread until `done` holds, using processor time the
// way a statement at work does.
template <class F>
bool spinning_until(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until)
    if (done()) return true;
  return done();
}

TEST(TaskHelpers, LastingWorkWithNothingToShareKeepsThemOut) {
  // Work that uses processor time with no task queued for anyone (reading
  // a client's data, say): a helper looks now and then, finds the queue
  // empty and goes back to sleep; none stays, and the looks grow rarer.
  auto engine = open_engine("8");
  ASSERT_TRUE(engine);
  auto& helpers = engine->helpers();
  ASSERT_EQ(helpers.count(), 7u);
  unsigned most_inside = 0;
  {
    const auto busy = helpers.busy();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < until) {
      helpers.lasted(busy);
      most_inside = std::max(most_inside, helpers.inside());
    }
  }
  EXPECT_TRUE(eventually([&] { return !helpers.active() && helpers.inside() == 0; }));
  EXPECT_GE(helpers.activations(), 1u) << "work that lasts is looked at";
  // Looks at 1, 2, 4, 8, 16 ms of processor time, then every 16 ms (a
  // helper descheduled while it looks may bring in one more).
  EXPECT_LE(helpers.activations(), 40u);
  EXPECT_LT(most_inside, helpers.count());
}

TEST(TaskHelpers, ATaskFoundAfterNoneIsLookedForAtOnce) {
  // The statement's own thread took a task after it had found none: a new
  // stage queued its tasks, and a helper looks at once instead of at the
  // work's next processor-time mark. Before the first mark it calls none.
  auto engine = open_engine("4");
  ASSERT_TRUE(engine);
  auto& helpers = engine->helpers();
  const auto asleep_again = [&](std::uint64_t looks) {
    return eventually([&] { return helpers.trace().sleeps >= looks && !helpers.active(); });
  };
  {
    const auto busy = helpers.busy();
    helpers.lasted(busy, true);
    EXPECT_EQ(helpers.activations(), 0u) << "a short statement calls nobody in";
    ASSERT_TRUE(spinning_until([&] {
      helpers.lasted(busy);
      return helpers.activations() == 1u;
    }));
    ASSERT_TRUE(asleep_again(1));
    // The next mark lies a millisecond of processor time ahead; the found
    // task calls a helper in now (the first call may only close the last
    // look).
    helpers.lasted(busy, true);
    helpers.lasted(busy, true);
    EXPECT_GE(helpers.activations(), 2u);
    ASSERT_TRUE(asleep_again(2));
  }
  EXPECT_EQ(helpers.trace().tasks, 0u);
}

TEST(TaskHelpers, WorkWaitingForACoreCallsNoneIn) {
  // A short statement on a busy machine: its thread waits long past the
  // mark without running, and neither it nor the watch calls anyone in.
  // A virtual machine may count time its core was taken from it as the
  // thread's own: only the spells that really stayed under the mark count.
  auto engine = open_engine("3");
  ASSERT_TRUE(engine);
  auto& helpers = engine->helpers();
  const auto thread_cpu = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  constexpr int kSpells = 5;
  int busy_spells = 0;
  for (int i = 0; i < kSpells; ++i) {
    const auto before = thread_cpu();
    {
      const auto busy = helpers.busy();
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      helpers.lasted(busy);
    }
    if (thread_cpu() - before >= std::chrono::microseconds(500)) ++busy_spells;
  }
  if (busy_spells == kSpells) GTEST_SKIP() << "no spell stayed idle on this machine";
  EXPECT_LE(helpers.activations(), static_cast<std::uint64_t>(busy_spells));
  EXPECT_TRUE(eventually([&] { return helpers.inside() == 0u; }));
}

TEST(TaskHelpers, ALongStatementIsSharedWithAllOfThemAndRight) {
  auto engine = open_engine("4");
  ASSERT_TRUE(engine);
  ConnectionOwner c(*engine->connect());
  ThreadMarks marks;
  register_thread_mark(c.get(), marks);
  ASSERT_EQ(scalar(c.get(), kTable), "6000000");
  auto& helpers = engine->helpers();
  // The scan's tasks are queued when it starts, before the helpers are
  // called in (the watch calls them in once it has lasted): every helper
  // takes one, not just the first to find a task. On a loaded machine the
  // statement may end before they are scheduled: a few tries.
  std::size_t most = 0;
  for (int i = 0; i < 8 && most < 4; ++i) {
    {
      const auto busy = helpers.busy();
      EXPECT_EQ(scalar(c.get(), kSum), kSumValue);
    }
    most = std::max(most, marks.take().size());
  }
  EXPECT_GE(most, 3u) << "the caller and at least two helpers";
  // Every helper woken went back to sleep once the work was done, and the
  // trace counted the tasks they took.
  EXPECT_TRUE(eventually([&] {
    const auto t = helpers.trace();
    return t.sleeps == t.wakes && !helpers.active();
  }));
  EXPECT_GE(helpers.trace().tasks, 2u);
  // Without anything marked busy the statement runs on its own thread alone.
  EXPECT_TRUE(eventually([&] { return !helpers.active() && helpers.inside() == 0; }));
  EXPECT_EQ(scalar(c.get(), kSum), kSumValue);
  EXPECT_EQ(marks.take(), std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(TaskHelpers, OneThreadMeansNoHelpers) {
  auto engine = open_engine("1");
  ASSERT_TRUE(engine);
  ConnectionOwner c(*engine->connect());
  ThreadMarks marks;
  register_thread_mark(c.get(), marks);
  EXPECT_EQ(engine->helpers().count(), 0u);
  ASSERT_EQ(scalar(c.get(), kTable), "6000000");
  const auto busy = engine->helpers().busy();
  EXPECT_EQ(scalar(c.get(), kSum), kSumValue);
  EXPECT_FALSE(engine->helpers().active());
  EXPECT_EQ(marks.take(), std::set<std::thread::id>{std::this_thread::get_id()});
}

}  // namespace
