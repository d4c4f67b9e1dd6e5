#include "engine/task_helpers.hpp"

#include <pthread.h>

#include <algorithm>

#include "process/log.hpp"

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

TaskHelpers::TaskHelpers(duckdb_database db, unsigned helpers, std::chrono::microseconds after,
                         bool trace)
    : db_(db), after_(after), trace_log_(trace) {
  if (helpers == 0) return;
  states_.reserve(helpers);
  for (unsigned i = 0; i < helpers; ++i) states_.emplace_back(duckdb_create_task_state(db_));
  watch_ = std::thread([this] { watch(); });
  threads_.reserve(helpers);
  for (const auto& owned : states_)
    threads_.emplace_back([this, state = owned.get()] { help(state); });
}

TaskHelpers::~TaskHelpers() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  // A helper inside a task returns once that task is done.
  for (const auto& state : states_) duckdb_finish_execution(state.get());
  watch_cv_.notify_all();
  helpers_cv_.notify_all();
  if (watch_.joinable()) watch_.join();
  for (auto& t : threads_) t.join();
  states_.clear();
}

std::int64_t TaskHelpers::now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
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
  if (running_.empty()) {
    trace_.most_awake = 0;
    trace_.gap_most_ns = 0;
    all_asleep_ns_ = 0;
  }
  running_.push_back({slot, now, clock, cpu, after_, after_, trace_});
  // Only a watch asleep after a quiet stretch needs waking; a looking one
  // sees this work on its next look.
  if (watch_idle_) watch_cv_.notify_one();
  Busy work(this, slot, now, cpu);
  work.due_ = now + after_;
  return work;
}

std::chrono::nanoseconds TaskHelpers::cpu_used(const Running& work) {
  return cpu_time(work.cpu_clock) - work.cpu_since;
}

void TaskHelpers::lasted(const Busy& work, bool found_task) {
  if (!work.owner_) return;
  const Clock::time_point now = Clock::now();
  unsigned woke = 0;
  if (joining_.load(std::memory_order_relaxed)) {
    std::lock_guard lock(mu_);
    woke = stop_ ? 0 : join_next_locked(now_ns());
  } else {
    // The wall clock first: it costs no system call, and processor time can
    // only have reached the next look once the wall clock has.
    // A task found after none: more may wait, so the look is due now (but
    // never before `after`).
    if (now < work.due_ && !(found_task && now >= work.since_ + after_)) return;
    const std::chrono::nanoseconds used = cpu_time(CLOCK_THREAD_CPUTIME_ID) - work.cpu_since_;
    std::lock_guard lock(mu_);
    if (stop_) return;
    auto at = std::find_if(running_.begin(), running_.end(),
                           [&](const Running& r) { return r.slot == work.slot_; });
    if (at == running_.end()) return;
    if (found_task && used >= after_) at->look_at = std::min(at->look_at, used);
    woke = look_for_locked(*at, used) ? 1 : 0;
    // While every helper is up the next look waits a little too.
    work.due_ = now + std::max<Clock::duration>(at->look_at - used, kJoinLook);
  }
  for (; woke > 0; --woke) helpers_cv_.notify_one();
}

bool TaskHelpers::look_for_locked(Running& work, std::chrono::nanoseconds used) {
  if (used < work.look_at) return false;
  // Everyone is up, or a look is under way: this work is looked at later.
  if (asleep_ <= wakes_ || joining_.load()) return false;
  work.look_at = used + work.look_step;
  work.look_step = std::min<std::chrono::nanoseconds>(
      2 * work.look_step, work.shares ? kMostBetweenLooksSharing : kMostBetweenLooks);
  wake_locked(1);
  return true;
}

void TaskHelpers::wake_locked(unsigned n) {
  const std::int64_t now = now_ns();
  if (all_asleep_ns_ != 0 && awake_.load() == 0) {
    const std::int64_t gap = now - all_asleep_ns_;
    ++trace_.gaps;
    trace_.gap_ns += gap;
    trace_.gap_most_ns = std::max(trace_.gap_most_ns, gap);
  }
  all_asleep_ns_ = 0;
  trace_.wakes += n;
  last_wake_ns_ = now;
  wakes_ += n;
  activations_.fetch_add(n);
  found_empty_ = false;
  last_look_ns_.store(0);
  joining_.store(true);
}

bool TaskHelpers::joining_locked() const {
  return joining_.load() && !found_empty_ && asleep_ > wakes_;
}

unsigned TaskHelpers::join_next_locked(std::int64_t now) {
  if (!joining_locked()) {
    // The queue was found empty, or every helper is up.
    if (wakes_ == 0) joining_.store(false);
    return 0;
  }
  // The helper woken last has not looked yet, or may still be looking.
  const std::int64_t look = last_look_ns_.load();
  if (wakes_ > 0 || look == 0 || now - look < std::chrono::nanoseconds(kGrace).count()) return 0;
  // It found a task: the work that woke it shares out, so its next look,
  // once helpers are back asleep, comes soon again.
  for (auto& r : running_) {
    r.look_step = after_;
    r.shares = true;
  }
  const unsigned n = std::min(std::max(awake_.load(), 1u), asleep_ - wakes_);
  trace_.chained += n;
  trace_.chain_ns += now - last_wake_ns_;
  wake_locked(n);
  return n;
}

TaskHelpers::Trace TaskHelpers::trace() {
  std::lock_guard lock(mu_);
  return trace_;
}

void TaskHelpers::end(std::uint64_t slot) {
  Trace from, to;
  Clock::time_point since;
  {
    std::lock_guard lock(mu_);
    auto at = std::find_if(running_.begin(), running_.end(),
                           [&](const Running& r) { return r.slot == slot; });
    if (at == running_.end()) return;
    from = at->trace_at_start;
    to = trace_;
    since = at->since;
    running_.erase(at);
    if (running_.empty()) all_asleep_ns_ = 0;
  }
  if (!trace_log_ || to.wakes == from.wakes || !process::Log::enabled(process::LogLevel::Debug))
    return;
  const auto us = [](std::int64_t ns) { return ns / 1000; };
  const std::int64_t wall_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count();
  process::Log::write_plain(process::LogLevel::Debug, "helpers-trace",
                            {{"wall_us", us(wall_ns)},
                             {"wakes", static_cast<std::int64_t>(to.wakes - from.wakes)},
                             {"chained", static_cast<std::int64_t>(to.chained - from.chained)},
                             {"chain_us", us(to.chain_ns - from.chain_ns)},
                             {"wake_us", us(to.wake_ns - from.wake_ns)},
                             {"sleeps", static_cast<std::int64_t>(to.sleeps - from.sleeps)},
                             {"tasks", static_cast<std::int64_t>(to.tasks - from.tasks)},
                             {"awake_us", us(to.awake_ns - from.awake_ns)},
                             {"gaps", static_cast<std::int64_t>(to.gaps - from.gaps)},
                             {"gap_us", us(to.gap_ns - from.gap_ns)},
                             {"gap_most_us", us(to.gap_most_ns)},
                             {"most_awake", static_cast<std::int64_t>(to.most_awake)}});
}

void TaskHelpers::watch() {
  std::unique_lock lock(mu_);
  std::uint64_t seen = next_slot_;
  Clock::time_point quiet_since = Clock::now();
  const auto woken = [&](unsigned n) {
    lock.unlock();
    for (; n > 0; --n) helpers_cv_.notify_one();
    lock.lock();
  };
  while (!stop_) {
    const Clock::time_point now = Clock::now();
    if (joining_.load() && !running_.empty()) {
      if (const unsigned n = join_next_locked(now_ns()); n > 0) woken(n);
      if (joining_.load()) {
        watch_cv_.wait_until(lock, now + kJoinLook);
        continue;
      }
    }
    if (running_.empty()) {
      joining_.store(false);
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
    // The watch looks only at work that has stayed inside one engine call
    // for a while (its own thread looks more often): its wall clock is due
    // first, then the processor time it still lacks.
    const Clock::duration look = std::max<Clock::duration>(after_, kWatchLook);
    Clock::time_point due = Clock::time_point::max();
    bool woke = false;
    for (auto& r : running_) {
      if (now < r.since + look) {
        due = std::min(due, r.since + look);
        continue;
      }
      const auto used = cpu_used(r);
      if (look_for_locked(r, used)) {
        woke = true;
        break;
      }
      due = std::min(due, now + std::max<Clock::duration>(r.look_at - used, kWatchLook));
    }
    if (woke) {
      woken(1);
      continue;
    }
    watch_cv_.wait_until(lock, due);
  }
}

void TaskHelpers::help(duckdb_task_state state) {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      ++asleep_;
      helpers_cv_.wait(lock, [&] { return stop_ || wakes_ > 0; });
      --asleep_;
      if (stop_) return;
      --wakes_;
      trace_.wake_ns += now_ns() - last_wake_ns_;
      const unsigned awake = awake_.fetch_add(1) + 1;
      trace_.most_awake = std::max(trace_.most_awake, awake);
    }
    // Tasks one at a time, from whichever statement queued them, until the
    // queue is empty. The engine call never sleeps and never hands the
    // thread's allocator caches back.
    const std::int64_t looked = now_ns();
    last_look_ns_.store(looked);
    std::uint64_t tasks = 0;
    for (;;) {
      inside_.fetch_add(1);
      const idx_t ran = duckdb_execute_n_tasks_state(state, 1);
      inside_.fetch_sub(1);
      if (ran == 0) break;
      ++tasks;
    }
    const std::int64_t slept = now_ns();
    std::lock_guard lock(mu_);
    found_empty_ = true;
    ++trace_.sleeps;
    trace_.tasks += tasks;
    trace_.awake_ns += slept - looked;
    if (awake_.fetch_sub(1) == 1 && !running_.empty()) all_asleep_ns_ = slept;
  }
}

}  // namespace orvand::engine
