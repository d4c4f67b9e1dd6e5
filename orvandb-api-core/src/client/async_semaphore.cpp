/*
 * Provides a counting semaphore whose waiters are suspended coroutines rather than blocked
 * threads. acquire takes a free permit or queues a waiter in the shared State, and release hands
 * its permit to the oldest waiter or, with none queued, raises the count. Whoever takes a waiter
 * out of the list, be it release, cancellation or the destructor, is the one that completes it, so
 * a handler is not called twice. Completion is posted to the waiter's executor, which keeps
 * resumed code from running under the mutex.
 */
#include "orvandb/core/client/async_semaphore.hpp"

#include <list>
#include <mutex>
#include <system_error>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace orvandb::core {

namespace {

// Hides the handler's type, so one list can hold waiters with different handlers and executors.
struct Waiter {
  virtual ~Waiter() = default;
  // Resumes the waiting task later, on its own executor.
  virtual void complete(std::error_code ec) = 0;
};

// Owns the handler of one suspended acquire. The work guard keeps the executor's context from
// running out of work while the waiter sits in the list with nothing else pending.
template <class Handler, class Executor>
class WaiterOf final : public Waiter {
 public:
  WaiterOf(Handler handler, const Executor& fallback)
      : handler_(std::move(handler)),
        work_(asio::make_work_guard(asio::get_associated_executor(handler_, fallback))) {}

  // Must be called at most once, since it moves the handler out.
  void complete(std::error_code ec) override {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) slot.clear();
    auto executor = work_.get_executor();
    asio::post(executor, [handler = std::move(handler_), ec]() mutable { std::move(handler)(ec); });
    // Released after the post, when the queued handler itself counts as work for the context.
    work_.reset();
  }

  auto executor() const { return work_.get_executor(); }

 private:
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler, Executor>> work_;
};

}  // namespace

// Shared, so that cancel hooks can still use the mutex and the list after the semaphore is
// destroyed.
struct AsyncSemaphore::State {
  std::mutex mutex;
  std::size_t permits = 0;
  std::list<std::shared_ptr<Waiter>> waiters;

  // Returns true if w was still queued, which gives the caller the right to complete it. False
  // means release or the destructor took it first, so the caller must leave it alone.
  bool remove(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mutex);
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (*it == w) {
        waiters.erase(it);
        return true;
      }
    }
    return false;
  }
};

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : state_(std::make_shared<State>()) {
  state_->permits = permits;
}

AsyncSemaphore::~AsyncSemaphore() {
  std::list<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(state_->mutex);
    waiters.swap(state_->waiters);
  }
  for (auto& w : waiters) w->complete(asio::error::operation_aborted);
}

bool AsyncSemaphore::try_acquire() noexcept {
  std::lock_guard lock(state_->mutex);
  if (state_->permits == 0) return false;
  --state_->permits;
  return true;
}

void AsyncSemaphore::release() noexcept {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->waiters.empty()) {
      ++state_->permits;
      return;
    }
    // The permit passes straight to the waiter and the count stays as it is: with permits at 0 and
    // one task queued, it is still 0 afterwards, so a newcomer cannot take the permit through
    // try_acquire.
    next = std::move(state_->waiters.front());
    state_->waiters.pop_front();
  }
  next->complete({});
}

asio::awaitable<bool> AsyncSemaphore::acquire() {
  if (try_acquire()) co_return true;
  auto fallback = co_await asio::this_coro::executor;
  // The initiation and the cancel hook hold this copy, so they do not depend on the semaphore
  // object staying alive.
  std::shared_ptr<State> state = state_;
  auto token = asio::experimental::as_tuple(asio::use_awaitable);
  // The initiation and the operation are named: a temporary with a
  // destructor inside a co_await expression is not safe with this compiler.
  auto initiation = [state, fallback](auto handler) {
    using H = decltype(handler);
    // Read before the handler is moved into the waiter.
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<WaiterOf<H, decltype(fallback)>>(std::move(handler), fallback);
    {
      std::unique_lock lock(state->mutex);
      // Checked again under the lock, because a release between try_acquire and here would find no
      // waiter and raise the count, leaving this task asleep beside a free permit.
      if (state->permits > 0) {
        --state->permits;
        lock.unlock();
        waiter->complete({});
        return;
      }
      // The cancel hook goes in before the waiter can be woken, so a
      // wake-up never races with installing it.
      if (slot.is_connected()) {
        // A strong reference would let the hook keep the waiter, and the handler inside it, alive.
        std::weak_ptr<WaiterOf<H, decltype(fallback)>> weak = waiter;
        slot.assign([state, weak](asio::cancellation_type) {
          auto w = weak.lock();
          if (!w) return;
          // Completing clears this very slot, so leave the handler first.
          asio::post(w->executor(), [state, w] {
            if (state->remove(w)) w->complete(asio::error::operation_aborted);
          });
        });
      }
      state->waiters.push_back(waiter);
    }
  };
  auto operation =
      asio::async_initiate<decltype(token), void(std::error_code)>(std::move(initiation), token);
  auto [ec] = co_await std::move(operation);
  // False means the wait was cancelled or the semaphore was destroyed, and no permit is held.
  co_return !ec;
}

}  // namespace orvandb::core
