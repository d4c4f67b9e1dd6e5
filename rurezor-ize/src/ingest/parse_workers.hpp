// Threads shared by the readers of one process for work that splits into
// independent parts (the parse of a run of JSON records): a caller hands
// over a count of parts, takes part in the work itself and returns once
// every part is done. Several callers may run at once; their parts share
// the same threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace rurezor::ingest {

class ParseWorkers {
 public:
  /// The process's workers: one fewer than its cores, at most seven (a load
  /// leaves cores to the engine and to other sessions).
  [[nodiscard]] static ParseWorkers& shared();

  /// Calls `part(i)` for every i below `parts`, on the workers and on the
  /// calling thread, and returns when every call has returned. `part` must
  /// not throw.
  void run(std::size_t parts, const std::function<void(std::size_t)>& part);

  [[nodiscard]] std::size_t threads() const noexcept { return threads_.size(); }

  ParseWorkers(const ParseWorkers&) = delete;
  ParseWorkers& operator=(const ParseWorkers&) = delete;

 private:
  struct Job;

  explicit ParseWorkers(std::size_t threads);
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::vector<std::thread> threads_;
};

}  // namespace rurezor::ingest
