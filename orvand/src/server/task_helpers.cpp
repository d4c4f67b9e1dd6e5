#include "server/task_helpers.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace orvand::server {

TaskHelpers::TaskHelpers(duckdb_database db, unsigned helpers, std::chrono::microseconds after)
    : state_(duckdb_create_task_state(db)), after_(after) {
  if (helpers == 0) return;
  timer_ = wire::UniqueFd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
  // Without a timer nothing calls the helpers in: statements still run,
  // each on its own thread.
  if (!timer_.valid()) return;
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
    // The watch asleep on its timer wakes at once.
    if (timer_.valid()) set_timer(Clock::now());
  }
  // A helper inside a task returns once that task is done.
  duckdb_finish_execution(state_);
  watch_cv_.notify_all();
  helpers_cv_.notify_all();
  if (watch_.joinable()) watch_.join();
  for (auto& t : threads_) t.join();
  duckdb_destroy_task_state(state_);
}

void TaskHelpers::set_timer(std::optional<Clock::time_point> at) noexcept {
  itimerspec spec{};
  if (at) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at->time_since_epoch());
    // steady_clock is CLOCK_MONOTONIC; zero would clear the timer instead.
    const std::int64_t t = std::max<std::int64_t>(1, ns.count());
    spec.it_value.tv_sec = static_cast<time_t>(t / 1000000000);
    spec.it_value.tv_nsec = static_cast<long>(t % 1000000000);
  }
  timer_set_ = at.has_value();
  (void)::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
}

TaskHelpers::Busy TaskHelpers::busy() {
  if (threads_.empty()) return Busy(nullptr, 0);
  std::lock_guard lock(mu_);
  const std::uint64_t slot = next_slot_++;
  const Clock::time_point now = Clock::now();
  running_.push_back({slot, now});
  // The first work sets the timer; later work is older than nothing the
  // timer waits for, and the watch looks at all of it when it goes off.
  if (!timer_set_ && !active_.load()) set_timer(now + after_);
  return Busy(this, slot);
}

void TaskHelpers::end(std::uint64_t slot) {
  std::lock_guard lock(mu_);
  auto at = std::find_if(running_.begin(), running_.end(),
                         [&](const Running& r) { return r.slot == slot; });
  if (at != running_.end()) running_.erase(at);
  if (!running_.empty()) return;
  if (active_.load()) {
    active_.store(false);
    spread_.store(false);
    watch_cv_.notify_one();
  } else if (timer_set_ && !stop_) {
    set_timer(std::nullopt);
  }
}

void TaskHelpers::watch() {
  while (true) {
    std::uint64_t expirations = 0;
    const ssize_t n = ::read(timer_.get(), &expirations, sizeof expirations);
    if (n < 0 && errno != EINTR && errno != EAGAIN) return;
    std::unique_lock lock(mu_);
    if (stop_) return;
    timer_set_ = false;
    if (running_.empty()) continue;
    Clock::time_point oldest = running_.front().since;
    for (const auto& r : running_) oldest = std::min(oldest, r.since);
    const Clock::time_point due = oldest + after_;
    if (Clock::now() < due) {
      // The work it was set for ended; what runs now began later.
      set_timer(due);
      continue;
    }
    // Some work has lasted: the first helper looks for tasks to share.
    active_.store(true);
    activations_.fetch_add(1);
    helpers_cv_.notify_all();
    // Until the work ends; what starts after that sets the timer anew.
    watch_cv_.wait(lock, [&] { return stop_ || !active_.load(); });
    if (stop_) return;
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
