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

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace rurezor::app {

/// The process's asynchronous runtime: worker threads running one io_context
/// (one per processor) and a separate pool for blocking work, so that blocking
/// calls never occupy a worker.
class Runtime {
 public:
  /// Builds the runtime; the failure text when its threads cannot be started.
  static std::expected<std::unique_ptr<Runtime>, std::string> build();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  /// Stops the workers and waits for them and for the blocking pool.
  ~Runtime();

  [[nodiscard]] asio::io_context& io() noexcept { return io_; }
  [[nodiscard]] asio::thread_pool& blocking_pool() noexcept { return *blocking_; }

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

  asio::io_context io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::unique_ptr<asio::thread_pool> blocking_;
  std::vector<std::thread> workers_;
};

}  // namespace rurezor::app
