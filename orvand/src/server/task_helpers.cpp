#include "server/task_helpers.hpp"

#include <algorithm>

namespace orvand::server {

TaskHelpers::TaskHelpers(duckdb_database db, unsigned helpers, std::chrono::microseconds after)
    : state_(duckdb_create_task_state(db)), after_(after) {
  if (helpers == 0) return;
  watch_ = std::thread([this] { watch(); });
  threads_.reserve(helpers);
  for (unsigned i = 0; i < helpers; ++i) threads_.emplace_back([this, i] { help(i); });
}

TaskHelpers::~TaskHelpers() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    active_.store(false);
    spread_.store(false);
  }
  // A helper inside a task returns once that task is done.
  duckdb_finish_execution(state_);
  watch_cv_.notify_all();
  helpers_cv_.notify_all();
  if (watch_.joinable()) watch_.join();
  for (auto& t : threads_) t.join();
  duckdb_destroy_task_state(state_);
}

TaskHelpers::Busy TaskHelpers::busy() {
  if (threads_.empty()) return Busy(nullptr, 0, {});
  std::lock_guard lock(mu_);
  const std::uint64_t slot = next_slot_++;
  const Clock::time_point now = Clock::now();
  running_.push_back({slot, now});
  // Only a watch asleep after a quiet stretch needs waking; a looking one
  // sees this work on its next look.
  if (watch_idle_) watch_cv_.notify_one();
  return Busy(this, slot, now);
}

void TaskHelpers::lasted(const Busy& work) {
  if (!work.owner_ || active_.load(std::memory_order_relaxed)) return;
  if (Clock::now() - work.since_ < after_) return;
  std::lock_guard lock(mu_);
  if (!stop_ && !active_.load()) call_in_locked();
}

void TaskHelpers::call_in_locked() {
  // The first helper looks for tasks to share.
  active_.store(true);
  activations_.fetch_add(1);
  helpers_cv_.notify_all();
}

void TaskHelpers::end(std::uint64_t slot) {
  std::lock_guard lock(mu_);
  auto at = std::find_if(running_.begin(), running_.end(),
                         [&](const Running& r) { return r.slot == slot; });
  if (at != running_.end()) running_.erase(at);
  if (running_.empty() && active_.load()) {
    active_.store(false);
    spread_.store(false);
    watch_cv_.notify_one();
  }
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
    Clock::time_point oldest = running_.front().since;
    for (const auto& r : running_) oldest = std::min(oldest, r.since);
    const Clock::time_point due = oldest + std::max<Clock::duration>(after_, kWatchLook);
    if (now < due) {
      watch_cv_.wait_until(lock, due);
      continue;
    }
    call_in_locked();
  }
}

void TaskHelpers::help(unsigned index) {
  // Called in, the first helper looks for tasks and calls in the others
  // once it finds some: work that lasts with nothing to share (it waits on
  // its client, say) wakes one thread, not all. While finding nothing a
  // helper polls ever more slowly: the first every millisecond at most, the
  // others every two.
  const int slowest_us = index == 0 ? 1000 : 2000;
  const auto called = [&] { return index == 0 ? active_.load() : spread_.load(); };
  for (;;) {
    {
      std::unique_lock lock(mu_);
      helpers_cv_.wait(lock, [&] { return stop_ || called(); });
      if (stop_) return;
    }
    int idle = 0;
    while (called()) {
      if (const idx_t n = duckdb_execute_n_tasks_state(state_, 16); n > 0) {
        tasks_run_.fetch_add(n, std::memory_order_relaxed);
        idle = 0;
        if (!spread_.load()) {
          {
            std::lock_guard lock(mu_);
            spread_.store(active_.load());
          }
          helpers_cv_.notify_all();
        }
        continue;
      }
      if (++idle < 32) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(std::min(slowest_us, 10 * idle)));
      }
    }
  }
}

}  // namespace orvand::server
