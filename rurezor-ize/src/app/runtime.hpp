#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace rurezor::app {

/// The process's pool for blocking work (the engine's warm-up at start-up).
/// The MCP session runs its own workers; see the README on who owns which
/// thread.
class Runtime {
 public:
  /// Builds the runtime; the failure text when its threads cannot be started.
  static std::expected<std::unique_ptr<Runtime>, std::string> build();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  /// Waits for the blocking pool's tasks to end.
  ~Runtime();

  /// Runs `fn` on the blocking pool. The future carries its result, or the
  /// exception that escaped it (the task's abnormal end).
  template <class F>
  auto spawn_blocking(F fn) -> std::future<std::invoke_result_t<F>> {
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::move(fn));
    auto future = task->get_future();
    asio::post(*blocking_, [task] { (*task)(); });
    return future;
  }

 private:
  Runtime() = default;

  std::unique_ptr<asio::thread_pool> blocking_;
};

}  // namespace rurezor::app
