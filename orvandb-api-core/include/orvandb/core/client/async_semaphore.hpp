#pragma once
// A counting semaphore for coroutines: waiting for a permit suspends the task,
// not its thread. With one permit it is the asynchronous mutex around a wire
// connection; the connection pool counts its slots with it.

#include <cstddef>
#include <memory>

#include <asio/awaitable.hpp>

namespace orvandb::core {

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits);
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;
  /// Waiters still queued are woken with a refusal.
  ~AsyncSemaphore();

  /// Waits for a permit, first come first served. False when the waiting
  /// task was cancelled first: it then holds no permit.
  asio::awaitable<bool> acquire();
  /// Takes a permit without waiting; false when none is free.
  [[nodiscard]] bool try_acquire() noexcept;
  /// Hands the permit to the oldest waiter (resumed later on its own
  /// executor, never inside this call) or returns it. Never blocks.
  void release() noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

/// Holds one permit of a semaphore until destroyed or released.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  explicit SemaphorePermit(AsyncSemaphore& semaphore) noexcept : semaphore_(&semaphore) {}
  SemaphorePermit(SemaphorePermit&& other) noexcept
      : semaphore_(std::exchange(other.semaphore_, nullptr)) {}
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
      release();
      semaphore_ = std::exchange(other.semaphore_, nullptr);
    }
    return *this;
  }
  ~SemaphorePermit() { release(); }
  void release() noexcept {
    if (semaphore_ != nullptr) std::exchange(semaphore_, nullptr)->release();
  }
  [[nodiscard]] bool held() const noexcept { return semaphore_ != nullptr; }

 private:
  AsyncSemaphore* semaphore_ = nullptr;
};

}  // namespace orvandb::core
