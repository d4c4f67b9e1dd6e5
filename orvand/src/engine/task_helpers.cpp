#include "engine/task_helpers.hpp"

#include <pthread.h>

#include <algorithm>

namespace orvand::engine {
namespace {

std::chrono::nanoseconds cpu_time(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return std::chrono::nanoseconds::zero();
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

clockid_t this_thread_cpu_clock() {
  clockid_t clock = CLOCK_THREAD_CPUTIME_ID;
  if (::pthread_getcpuclockid(::pthread_self(), &clock) != 0) clock = CLOCK_THREAD_CPUTIME_ID;
  return clock;
}

}  // namespace

TaskHelpers::TaskHelpers(duckdb_database db, unsigned helpers, std::chrono::microseconds after)
    : db_(db), after_(after) {
  if (helpers == 0) return;
  watch_ = std::thread([this] { watch(); });
  threads_.reserve(helpers);
  for (unsigned i = 0; i < helpers; ++i) threads_.emplace_back([this] { help(); });
}

TaskHelpers::~TaskHelpers() {
  std::shared_ptr<CallIn> done;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    active_.store(false);
    done = std::move(call_);
  }
  // A helper inside a task returns once that task is done.
  if (done) duckdb_finish_execution(done->state);
  watch_cv_.notify_all();
  helpers_cv_.notify_all();
  if (watch_.joinable()) watch_.join();
  for (auto& t : threads_) t.join();
}

TaskHelpers::Busy TaskHelpers::busy() {
  if (threads_.empty()) return Busy(nullptr, 0, {}, {});
  // The watch reads this thread's clock from its own thread, so it keeps
  // the clock's id rather than the "this thread" alias.
  const clockid_t clock = this_thread_cpu_clock();
  const std::chrono::nanoseconds cpu = cpu_time(CLOCK_THREAD_CPUTIME_ID);
  std::lock_guard lock(mu_);
  const std::uint64_t slot = next_slot_++;
  const Clock::time_point now = Clock::now();
  running_.push_back({slot, now, clock, cpu});
  // Only a watch asleep after a quiet stretch needs waking; a looking one
  // sees this work on its next look.
  if (watch_idle_) watch_cv_.notify_one();
  return Busy(this, slot, now, cpu);
}

std::chrono::nanoseconds TaskHelpers::cpu_used(const Running& work) {
  return cpu_time(work.cpu_clock) - work.cpu_since;
}

void TaskHelpers::lasted(const Busy& work) {
  if (!work.owner_ || active_.load(std::memory_order_relaxed)) return;
  // The wall clock first: it costs no system call, and processor time can
  // only have reached `after` once the wall clock has.
  if (Clock::now() - work.since_ < after_) return;
  if (cpu_time(CLOCK_THREAD_CPUTIME_ID) - work.cpu_since_ < after_) return;
  {
    std::lock_guard lock(mu_);
    if (stop_ || active_.load()) return;
    call_in_locked();
  }
  helpers_cv_.notify_one();
}

void TaskHelpers::call_in_locked() {
  // The caller wakes the first helper once the lock is given back; each
  // helper that joins wakes the next.
  call_ = std::make_shared<CallIn>(db_);
  call_number_ = activations_.fetch_add(1) + 1;
  active_.store(true);
}

void TaskHelpers::end(std::uint64_t slot) {
  std::shared_ptr<CallIn> done;
  {
    std::lock_guard lock(mu_);
    auto at = std::find_if(running_.begin(), running_.end(),
                           [&](const Running& r) { return r.slot == slot; });
    if (at != running_.end()) running_.erase(at);
    if (running_.empty() && active_.load()) {
      active_.store(false);
      done = std::move(call_);
      watch_cv_.notify_one();
    }
  }
  // The helpers leave the task loop: at once if they sleep in it, after
  // their task if they run one.
  if (done) duckdb_finish_execution(done->state);
}

void TaskHelpers::watch() {
  std::unique_lock lock(mu_);
  std::uint64_t seen = next_slot_;
  Clock::time_point quiet_since = Clock::now();
  while (!stop_) {
    if (active_.load()) {
      // Called in: until the work ends (new work may have begun since: its
      // own clock starts on the next turn).
      watch_cv_.wait(lock, [&] { return stop_ || !active_.load(); });
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (running_.empty()) {
      if (next_slot_ != seen) {
        seen = next_slot_;
        quiet_since = now;
      }
      if (now - quiet_since < kQuietBeforeSleep) {
        watch_cv_.wait_until(lock, now + kWatchLook);
        continue;
      }
      watch_idle_ = true;
      watch_cv_.wait(lock, [&] { return stop_ || !running_.empty(); });
      watch_idle_ = false;
      seen = next_slot_;
      quiet_since = Clock::now();
      continue;
    }
    seen = next_slot_;
    quiet_since = now;
    // The earliest moment any work can have used `after` of processor
    // time: its wall clock is due first, then what it still lacks.
    const Clock::duration look = std::max<Clock::duration>(after_, kWatchLook);
    Clock::time_point due = Clock::time_point::max();
    bool lasted_enough = false;
    for (const auto& r : running_) {
      if (now < r.since + look) {
        due = std::min(due, r.since + look);
        continue;
      }
      const auto used = cpu_used(r);
      if (used >= after_) {
        lasted_enough = true;
        break;
      }
      due = std::min(due, now + std::max<Clock::duration>(after_ - used, kWatchLook));
    }
    if (!lasted_enough) {
      watch_cv_.wait_until(lock, due);
      continue;
    }
    call_in_locked();
    lock.unlock();
    helpers_cv_.notify_one();
    lock.lock();
  }
}

void TaskHelpers::help() {
  // The calling in this helper last joined: one that ended while it was
  // still inside a task is not joined again.
  std::uint64_t joined = 0;
  for (;;) {
    std::shared_ptr<CallIn> call;
    {
      std::unique_lock lock(mu_);
      helpers_cv_.wait(lock, [&] { return stop_ || (call_ && call_number_ != joined); });
      if (stop_) return;
      call = call_;
      joined = call_number_;
    }
    // The next helper joins while this one starts: work that is still
    // running when each arrives brings them all in, one after the other.
    helpers_cv_.notify_one();
    // The engine's task loop: tasks as they are scheduled, sleeping on the
    // engine's queue between them, until the calling in is finished.
    inside_.fetch_add(1);
    duckdb_execute_tasks_state(call->state);
    inside_.fetch_sub(1);
  }
}

}  // namespace orvand::engine
