#include "engine/task_helpers.hpp"

#include <algorithm>

namespace orvand::engine {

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
  {
    std::lock_guard lock(mu_);
    if (stop_ || active_.load()) return;
    call_in_locked();
  }
  helpers_cv_.notify_all();
}

void TaskHelpers::call_in_locked() {
  // The caller wakes every helper once the lock is given back.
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
    Clock::time_point oldest = running_.front().since;
    for (const auto& r : running_) oldest = std::min(oldest, r.since);
    const Clock::time_point due = oldest + std::max<Clock::duration>(after_, kWatchLook);
    if (now < due) {
      watch_cv_.wait_until(lock, due);
      continue;
    }
    call_in_locked();
    lock.unlock();
    helpers_cv_.notify_all();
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
    // The engine's task loop: tasks as they are scheduled, sleeping on the
    // engine's queue between them, until the calling in is finished.
    inside_.fetch_add(1);
    duckdb_execute_tasks_state(call->state);
    inside_.fetch_sub(1);
  }
}

}  // namespace orvand::engine
