#pragma once
// The engine's worker threads, woken only for statements that last.
//
// The engine's own workers wake at every task it schedules, so even a
// `SELECT 1` wakes them all, and each spins and sleeps again: several times
// the statement's own CPU. Instead the engine keeps no workers of its own
// (every thread is an "external" one), the thread that runs a statement runs
// its tasks, and these helpers join in only once some statement has been
// running for `after`: short statements never wake a thread.
//
// Called in, every helper at once runs the engine's task loop, which takes
// tasks as they are scheduled and sleeps on the engine's own queue between
// them, until the work that called them in ends. A statement that is one
// long pipeline (a scan into an aggregate or an insert) is cut into as many
// tasks as there are threads when it starts, so a helper that came late
// finds nothing left: they must all be there while the tasks are still
// queued. Work that lasts with nothing to share (it reads COPY data from its
// client, say) costs one wake a helper and then nothing. The engine's queue
// counts every task scheduled while no helper sleeps on it, so a helper that
// joins first runs through that count: one look at an empty queue for each
// task of the short statements since the last calling in.
//
// Work lasts by the processor time of the thread that runs it, not by the
// clock on the wall: on a busy machine a short statement can wait for a
// core for milliseconds, and calling every helper in for it then costs more
// than the statement. The thread running a statement looks at the wall
// clock between the engine's tasks and chunks (`lasted`), and only once that
// says `after` has passed at its own processor time; it calls the helpers in
// itself once that has reached `after`: a short statement costs no system
// call and no wake, however long it waits for a core. A watch thread
// catches work that stays inside one engine call, looking every kWatchLook
// while work comes and goes and sleeping once it stops; it reads the working
// thread's processor clock the same way.
//
// Called in, the helpers come one by one: the first is woken, and each one
// that joins wakes the next while the work still runs, so work that ends
// just after the calling in wakes one helper, not all of them.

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

namespace orvand::engine {

class TaskHelpers {
 public:
  using Clock = std::chrono::steady_clock;

  /// Starts `helpers` threads (none for 0) and the watch over running work.
  TaskHelpers(duckdb_database db, unsigned helpers, std::chrono::microseconds after);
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
          cpu_since_(o.cpu_since_) {}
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
        : owner_(owner), slot_(slot), since_(since), cpu_since_(cpu_since) {}
    TaskHelpers* owner_;
    std::uint64_t slot_;
    Clock::time_point since_;
    std::chrono::nanoseconds cpu_since_;  // the thread's processor time at the start
  };
  /// Marks work in progress on the calling thread; its processor time is
  /// what `after` is measured against, so the work must run on this thread.
  [[nodiscard]] Busy busy();
  /// Calls the helpers in when `work` has lasted `after`; cheap enough to
  /// call between any two engine tasks.
  void lasted(const Busy& work);

  [[nodiscard]] unsigned count() const noexcept { return static_cast<unsigned>(threads_.size()); }
  /// Whether the helpers are called in now.
  [[nodiscard]] bool active() const noexcept { return active_.load(); }
  /// How many times they were called in, and how many helpers are in the
  /// engine's task loop now (for tests and benchmarks).
  [[nodiscard]] std::uint64_t activations() const noexcept { return activations_.load(); }
  [[nodiscard]] unsigned inside() const noexcept { return inside_.load(); }

 private:
  // One calling in: the engine's task state the helpers run on until the
  // work ends. It is finished when the work ends and freed when the last
  // helper has left it.
  struct CallIn {
    explicit CallIn(duckdb_database db) : state(duckdb_create_task_state(db)) {}
    CallIn(const CallIn&) = delete;
    CallIn& operator=(const CallIn&) = delete;
    ~CallIn() { duckdb_destroy_task_state(state); }
    duckdb_task_state state;
  };
  struct Running {
    std::uint64_t slot;
    Clock::time_point since;
    clockid_t cpu_clock;  // the working thread's processor clock
    std::chrono::nanoseconds cpu_since;
  };
  // How long work must last before the watch calls the helpers in (work
  // whose thread calls `lasted` gets them after `after`), and how long the
  // watch goes on looking once no work runs, before it sleeps until woken.
  static constexpr std::chrono::milliseconds kWatchLook{10};
  static constexpr std::chrono::milliseconds kQuietBeforeSleep{100};

  void end(std::uint64_t slot);
  void watch();
  void call_in_locked();
  // The processor time `work` has used, read on any thread.
  static std::chrono::nanoseconds cpu_used(const Running& work);
  void help();

  duckdb_database db_;
  const std::chrono::microseconds after_;
  std::mutex mu_;
  std::condition_variable watch_cv_;    // the watch: work started, ended, or stop
  std::condition_variable helpers_cv_;  // the helpers: called in, or stop
  std::vector<Running> running_;        // guarded by mu_
  std::uint64_t next_slot_ = 0;         // guarded by mu_
  std::shared_ptr<CallIn> call_;        // while called in (guarded by mu_)
  std::uint64_t call_number_ = 0;       // the last calling in (guarded by mu_)
  bool watch_idle_ = false;             // the watch sleeps until woken (guarded by mu_)
  bool stop_ = false;                   // guarded by mu_
  std::atomic<bool> active_{false};     // called in
  std::atomic<std::uint64_t> activations_{0};
  std::atomic<unsigned> inside_{0};
  std::thread watch_;
  std::vector<std::thread> threads_;
};

}  // namespace orvand::engine
