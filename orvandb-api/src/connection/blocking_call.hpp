#pragma once
// A blocking call awaited from an asynchronous task: the call runs on a
// thread of its own while the task's executor goes on serving other tasks.
// The gRPC client is blocking, and its queries may take as long as their
// deadline; none of that time may be taken from the runtime's threads.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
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

namespace detail {

// What one call holds from its start to its delivery: the awaiting task's
// handler, the work, and what the work ended with (its result, or what it
// threw).
template <class T, class Handler, class Guard>
struct CallState {
  Handler handler;
  Guard guard;
  std::function<Result<T>()> work;
  std::optional<Result<T>> result;
  std::exception_ptr failure;
};

// Hands the outcome to the awaiting task on its executor. The post needs
// memory; while there is none it is tried again, the handler kept in the
// state, since a task that never resumes would hold its caller for ever.
template <class State>
void deliver(const std::shared_ptr<State>& state) noexcept {
  for (;;) {
    try {
      auto executor = state->guard.get_executor();
      asio::post(executor, [state]() mutable {
        // The cancel hook belongs to this thread: it goes before the task resumes.
        auto slot = asio::get_associated_cancellation_slot(state->handler);
        if (slot.is_connected()) slot.clear();
        std::move(state->handler)(std::move(state->result), state->failure);
      });
      state->guard.reset();
      return;
    } catch (...) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

// The awaiting side of a call whose work threw. Memory that ran out is
// thrown again on the task's thread, as its own allocation would have
// thrown, so that the caller answers it as it answers every other
// shortage; anything else is the call's error.
template <class T>
Result<T> failed(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return std::unexpected(Error{Error::Internal{std::string("the call failed: ") + e.what()}});
  } catch (...) {
    return std::unexpected(Error{Error::Internal{"the call failed"}});
  }
}

}  // namespace detail

/// Runs `work` on a new thread and resumes the awaiting task with its result
/// on the task's own executor. Cancelling the task calls `cancel` on the
/// task's thread (it must make `work` return soon); the task still resumes
/// only with what `work` returned, so nothing `work` uses outlives it. What
/// `work` throws never ends the process: `std::bad_alloc` is thrown again in
/// the awaiting task, any other exception becomes an internal error.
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
    using State = detail::CallState<T, decltype(handler), decltype(guard)>;
    // Shared so that a thread that cannot be started leaves the handler
    // usable for the failure.
    auto state = std::make_shared<State>(
        State{std::move(handler), std::move(guard), std::move(work), std::nullopt, nullptr});
    try {
      std::thread([state]() noexcept {
        try {
          state->result.emplace(state->work());
        } catch (...) {
          state->failure = std::current_exception();
        }
        state->work = nullptr;
        detail::deliver(state);
      }).detach();
    } catch (const std::system_error& e) {
      state->result.emplace(std::unexpected(Error{
          Error::Internal{std::string("could not start a thread for the call: ") + e.what()}}));
      detail::deliver(state);
    } catch (...) {
      state->failure = std::current_exception();
      detail::deliver(state);
    }
  };
  auto operation = asio::async_initiate<decltype(asio::use_awaitable),
                                        void(std::optional<Result<T>>, std::exception_ptr)>(
      std::move(initiation), asio::use_awaitable);
  auto [result, failure] = co_await std::move(operation);
  if (failure) co_return detail::failed<T>(std::move(failure));
  co_return std::move(*result);
}

}  // namespace orvandb::blocking_call
