#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace platform::mcp {

/// The worker threads that run a session's short requests and background tasks,
/// and an elastic pool for work that may block (tool calls, resource reads).
class Runtime {
 public:
  /// `workers` 0 means one per processor (at least two).
  explicit Runtime(std::size_t workers = 0);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  /// Waits for every queued task, then ends the threads.
  ~Runtime();

  /// Runs a short task on a worker thread.
  void spawn(std::function<void()> task);
  /// Runs a task that may block on a thread of the blocking pool, which grows
  /// as needed so that blocked tasks never hold up the workers.
  void spawn_blocking(std::function<void()> task);
  /// Runs `task` on the blocking pool when an idle thread or room for another
  /// awaits it; false, with `task` left to the caller, when every thread is
  /// taken and the pool is at its bound.
  bool spawn_blocking_if_free(std::function<void()>& task);
  /// Waits until every task spawned so far, and every task those spawned, has ended.
  void join();

  /// Makes the calling thread count as a thread of this runtime while the
  /// returned guard lives (tests use it to stand in for a request thread).
  class Enter {
   public:
    explicit Enter(Runtime& runtime);
    ~Enter();
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    Runtime* previous_;
  };

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Runs `task` in the background on the runtime of the calling thread and
/// returns at once. False, with the task dropped, when the calling thread
/// belongs to no runtime or no thread could be had for it.
bool spawn_detached(std::function<void()> task);

}  // namespace platform::mcp
