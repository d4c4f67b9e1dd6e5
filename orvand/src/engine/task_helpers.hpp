#pragma once
// The engine's worker threads, woken only for statements whose parallel
// work waits for a thread.
//
// The engine's own workers wake at every task it schedules, so even a
// `SELECT 1` wakes them all, and each spins and sleeps again: several times
// the statement's own CPU. Instead the engine keeps no workers of its own
// (every thread is an "external" one), the thread that runs a statement runs
// its tasks, and these helpers take the tasks that thread has not reached.
//
// A helper never sleeps in the engine: it takes tasks one at a time from
// the engine's queue for as long as it finds any, and goes back to sleep
// here on the first look at an empty queue. So a helper costs nothing to
// statements it was not woken for, and leaving keeps its allocator caches:
// the engine's own task loop hands every cached page back (an `madvise`,
// and with it a TLB shoot-down on every core) each time a thread leaves it,
// only to fault the pages in again at the next statement.
//
// Who is woken, and when:
// - Nobody for work that has not used `after` of its own thread's processor
//   time. Processor time, not the wall clock: on a busy machine a short
//   statement can wait for a core for milliseconds, and waking anyone for
//   it then costs more than the statement. The thread running a statement
//   calls `lasted` between the engine's tasks and chunks; it reads the wall
//   clock first (no system call) and its processor clock only once the wall
//   clock says `after` has passed. A watch thread does the same for work
//   that stays inside one engine call.
// - Then one helper looks at the engine's queue. Whether tasks wait there
//   cannot be asked without taking one, so this first look is the only wake
//   not made on evidence; if it finds nothing, the work's next look waits
//   until the work has used twice as much processor time again, up to
//   kMostBetweenLooks.
// - A helper that is still inside the engine kGrace after it began to look
//   has found a task: then, and only then, more are woken, as many as are
//   up already (one, two, four ...), and so on while the new ones find work.
//   A helper that finds the queue empty stops the chain. A statement cut
//   into one task a thread when it starts (a scan into an aggregate or an
//   insert) so gets every helper in a few steps while its tasks are still
//   queued; work with nothing to share (reading COPY data from its client,
//   say) costs one look now and then.
// - Work whose looks found tasks before is looked at again at least every
//   kMostBetweenLooksSharing of its processor time: its next stage's tasks
//   wait for a helper no longer than that. And when the work's own thread
//   finds a task after it found none, tasks are queued: the look comes at
//   once.
// While helpers join, the watch looks every kJoinLook.

#include <duckdb.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "engine/handles.hpp"

namespace orvand::engine {

class TaskHelpers {
 public:
  using Clock = std::chrono::steady_clock;

  /// Starts `helpers` threads (none for 0) and the watch over running work;
  /// with `trace`, each flight of work that called helpers in writes what
  /// they did to the log at the debug level.
  TaskHelpers(duckdb_database db, unsigned helpers, std::chrono::microseconds after,
              bool trace = false);
  TaskHelpers(const TaskHelpers&) = delete;
  TaskHelpers& operator=(const TaskHelpers&) = delete;
  /// Stops and joins every thread; the engine instance must still be open.
  ~TaskHelpers();

  /// Marks engine work in progress for as long as it lives.
  class Busy {
   public:
    Busy(Busy&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)),
          slot_(o.slot_),
          since_(o.since_),
          cpu_since_(o.cpu_since_),
          due_(o.due_) {}
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    Busy& operator=(Busy&&) = delete;
    ~Busy() {
      if (owner_) owner_->end(slot_);
    }

   private:
    friend class TaskHelpers;
    Busy(TaskHelpers* owner, std::uint64_t slot, Clock::time_point since,
         std::chrono::nanoseconds cpu_since) noexcept
        : owner_(owner), slot_(slot), since_(since), cpu_since_(cpu_since), due_(since) {}
    TaskHelpers* owner_;
    std::uint64_t slot_;
    Clock::time_point since_;
    std::chrono::nanoseconds cpu_since_;  // the thread's processor time at the start
    // Before this moment `lasted` reads no processor clock: the work cannot
    // have reached its next look yet.
    mutable Clock::time_point due_;
  };
  /// Marks work in progress on the calling thread; its processor time is
  /// what `after` is measured against, so the work must run on this thread.
  [[nodiscard]] Busy busy();
  /// Wakes a helper when `work` has lasted `after` and its parallel work may
  /// wait; cheap enough to call between any two engine tasks. `found_task`:
  /// the work's own thread has just taken a task after it found none.
  void lasted(const Busy& work, bool found_task = false);

  [[nodiscard]] unsigned count() const noexcept { return static_cast<unsigned>(threads_.size()); }
  /// Whether any helper is awake now.
  [[nodiscard]] bool active() const noexcept { return awake_.load() > 0; }
  /// How many times a helper was woken, and how many are inside an engine
  /// call now (for tests and benchmarks).
  [[nodiscard]] std::uint64_t activations() const noexcept { return activations_.load(); }
  [[nodiscard]] unsigned inside() const noexcept { return inside_.load(); }

  /// What the helpers did, summed since they started (with `trace`, a
  /// flight of work that called any in logs the part that fell in its time).
  struct Trace {
    std::uint64_t wakes = 0;    // helpers woken
    std::uint64_t chained = 0;  // of them, woken because the one before found a task
    std::int64_t chain_ns = 0;  // from the wake before to each chained one
    std::int64_t wake_ns = 0;   // from each wake to the helper's first look
    std::uint64_t sleeps = 0;   // helpers back asleep after a look
    std::uint64_t tasks = 0;    // tasks the helpers ran
    std::int64_t awake_ns = 0;  // from each helper's first look to its sleep
    // Spells in which every helper slept while work ran, ended by a wake.
    std::uint64_t gaps = 0;
    std::int64_t gap_ns = 0;
    std::int64_t gap_most_ns = 0;
    unsigned most_awake = 0;  // helpers awake at once, at most
  };
  [[nodiscard]] Trace trace();

 private:
  struct Running {
    std::uint64_t slot;
    Clock::time_point since;
    clockid_t cpu_clock;  // the working thread's processor clock
    std::chrono::nanoseconds cpu_since;
    // The processor time it must have used before a helper looks for it
    // again, and how far the look after that lies.
    std::chrono::nanoseconds look_at;
    std::chrono::nanoseconds look_step;
    Trace trace_at_start;
    bool shares = false;  // helpers that looked for it found tasks
  };
  // How long a helper that found a task is inside the engine at least
  // (looking at an empty queue takes a few microseconds), how often the
  // watch looks while helpers join, how often otherwise while work comes
  // and goes, how long it goes on looking once no work runs (before it
  // sleeps until woken), and the longest step between looks for one work.
  static constexpr std::chrono::microseconds kGrace{50};
  static constexpr std::chrono::microseconds kJoinLook{200};
  static constexpr std::chrono::milliseconds kWatchLook{10};
  static constexpr std::chrono::milliseconds kQuietBeforeSleep{100};
  static constexpr std::chrono::milliseconds kMostBetweenLooks{16};
  static constexpr std::chrono::milliseconds kMostBetweenLooksSharing{4};

  void end(std::uint64_t slot);
  void watch();
  // Wakes the next helper when the last one found work; true when it did.
  unsigned join_next_locked(std::int64_t now_ns);
  // Wakes one helper to look for `work`'s tasks, when it is due one.
  bool look_for_locked(Running& work, std::chrono::nanoseconds used);
  void wake_locked(unsigned n);
  // Whether helpers are still joining one by one.
  [[nodiscard]] bool joining_locked() const;
  // The processor time `work` has used, read on any thread.
  static std::chrono::nanoseconds cpu_used(const Running& work);
  static std::int64_t now_ns();
  void help(duckdb_task_state state);

  duckdb_database db_;
  const std::chrono::microseconds after_;
  const bool trace_log_;
  std::mutex mu_;
  std::condition_variable watch_cv_;    // the watch: work started, ended, or stop
  std::condition_variable helpers_cv_;  // the helpers: woken, or stop
  std::vector<Running> running_;        // guarded by mu_
  std::uint64_t next_slot_ = 0;         // guarded by mu_
  unsigned wakes_ = 0;                  // wakes no helper has taken yet (guarded by mu_)
  unsigned asleep_ = 0;                 // helpers waiting here (guarded by mu_)
  bool found_empty_ = false;            // a helper found no task since the last wake (mu_)
  bool watch_idle_ = false;             // the watch sleeps until woken (guarded by mu_)
  bool stop_ = false;                   // guarded by mu_
  Trace trace_;                         // guarded by mu_
  std::int64_t last_wake_ns_ = 0;       // guarded by mu_
  std::int64_t all_asleep_ns_ = 0;      // every helper asleep since, while work runs (mu_)
  // When the helper woken last began to look (0 until it does).
  std::atomic<std::int64_t> last_look_ns_{0};
  std::atomic<bool> joining_{false};  // helpers join one by one now
  std::atomic<unsigned> awake_{0};
  std::atomic<std::uint64_t> activations_{0};
  std::atomic<unsigned> inside_{0};
  std::vector<TaskStateOwner> states_;  // one a helper, finished at the stop
  std::thread watch_;
  std::vector<std::thread> threads_;
};

}  // namespace orvand::engine
