#pragma once
// A blocking call awaited from an asynchronous task: the call runs on a
// thread of its own while the task's executor goes on serving other tasks.
// The gRPC client is blocking, and its queries may take as long as their
// deadline; none of that time may be taken from the runtime's threads.

#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "orvandb/error.hpp"

namespace orvandb::blocking_call {

/// Runs `work` on a new thread and resumes the awaiting task with its result
/// on the task's own executor. Cancelling the task calls `cancel` on the
/// task's thread (it must make `work` return soon); the task still resumes
/// only with what `work` returned, so nothing `work` uses outlives it.
template <class T>
asio::awaitable<Result<T>> run(std::function<Result<T>()> work, std::function<void()> cancel) {
  auto fallback = co_await asio::this_coro::executor;
  // The initiation and the operation are named: a temporary with a
  // destructor inside a co_await expression is not safe with this compiler.
  auto initiation = [&work, &cancel, fallback](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([cancel](asio::cancellation_type) { cancel(); });
    }
    auto guard = asio::make_work_guard(asio::get_associated_executor(handler, fallback));
    auto finish = [guard, fallback](auto h, Result<T> result) mutable {
      auto executor = guard.get_executor();
      asio::post(executor, [h = std::move(h), result = std::move(result)]() mutable {
        // The cancel hook belongs to this thread: it goes before the task resumes.
        auto s = asio::get_associated_cancellation_slot(h);
        if (s.is_connected()) s.clear();
        std::move(h)(std::move(result));
      });
      guard.reset();
    };
    // Shared so that a thread that cannot be started leaves the handler
    // usable for the failure.
    auto state = std::make_shared<std::pair<decltype(handler), std::function<Result<T>()>>>(
        std::move(handler), std::move(work));
    try {
      std::thread([state, finish]() mutable {
        Result<T> result = state->second();
        state->second = nullptr;
        finish(std::move(state->first), std::move(result));
      }).detach();
    } catch (const std::system_error& e) {
      finish(std::move(state->first),
             std::unexpected(Error{Error::Internal{
                 std::string("could not start a thread for the call: ") + e.what()}}));
    }
  };
  auto operation = asio::async_initiate<decltype(asio::use_awaitable), void(Result<T>)>(
      std::move(initiation), asio::use_awaitable);
  co_return co_await std::move(operation);
}

}  // namespace orvandb::blocking_call
