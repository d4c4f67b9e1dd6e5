#include "ingest/parse_workers.hpp"

#include <algorithm>
#include <atomic>

namespace rurezor::ingest {

struct ParseWorkers::Job {
  const std::function<void(std::size_t)>* part = nullptr;
  std::size_t parts = 0;
  std::atomic<std::size_t> next{0};
  std::size_t done = 0;  // under `mutex`
  std::mutex mutex;
  std::condition_variable finished;

  // Takes parts until none is left; the count of those this thread did.
  std::size_t take_parts() {
    std::size_t did = 0;
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= parts) return did;
      (*part)(i);
      ++did;
    }
  }
  void count_done(std::size_t did) {
    if (did == 0) return;
    std::lock_guard lock(mutex);
    done += did;
    if (done == parts) finished.notify_all();
  }
};

ParseWorkers& ParseWorkers::shared() {
  // Never destroyed: its threads wait for work until the process ends.
  static ParseWorkers* const workers = [] {
    const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    return new ParseWorkers(std::min<std::size_t>(cores - 1, 7));
  }();
  return *workers;
}

ParseWorkers::ParseWorkers(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

void ParseWorkers::work() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return !queue_.empty(); });
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job->count_done(job->take_parts());
  }
}

void ParseWorkers::run(std::size_t parts, const std::function<void(std::size_t)>& part) {
  if (parts == 0) return;
  const std::size_t helpers = std::min(parts - 1, threads_.size());
  if (helpers == 0) {
    for (std::size_t i = 0; i < parts; ++i) part(i);
    return;
  }
  auto job = std::make_shared<Job>();
  job->part = &part;
  job->parts = parts;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < helpers; ++i) queue_.push_back(job);
  }
  wake_.notify_all();
  job->count_done(job->take_parts());
  std::unique_lock lock(job->mutex);
  job->finished.wait(lock, [&] { return job->done == job->parts; });
  // A worker that takes this job from the queue only now finds no part left.
}

}  // namespace rurezor::ingest
