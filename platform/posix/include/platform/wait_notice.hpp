#pragma once

// A thread that could pass some of its own work to another thread (reading a
// session's input while it serves a request) only once it has to wait asks
// to be told when that moment comes. Code that is about to block on
// something outside the thread (a socket with nothing to read yet, a lock
// another thread holds, a process being started) calls `about_to_wait()`,
// which runs the thread's notice, once. A thread without a notice pays one
// thread-local read.

#include <functional>
#include <mutex>
#include <utility>

namespace platform {

class WaitNotice {
 public:
  /// Installs `action` as this thread's notice until the end of the scope or
  /// until it has run. It must not throw.
  explicit WaitNotice(std::function<void()> action) noexcept
      : action_(std::move(action)), previous_(current_) {
    current_ = this;
  }
  ~WaitNotice() {
    if (current_ == this) current_ = previous_;
  }
  WaitNotice(const WaitNotice&) = delete;
  WaitNotice& operator=(const WaitNotice&) = delete;

  /// Whether the notice has run.
  [[nodiscard]] bool given() const noexcept { return given_; }

  /// Whether this thread has a notice waiting to be given.
  [[nodiscard]] static bool pending() noexcept { return current_ != nullptr; }

  /// Gives this thread's notice, if it has one that has not run yet.
  static void about_to_wait() noexcept {
    WaitNotice* notice = current_;
    if (notice == nullptr) return;
    current_ = notice->previous_;
    notice->given_ = true;
    notice->action_();
  }

  /// Locks `mutex`, giving this thread's notice first when another holder
  /// has it.
  template <class Mutex>
  [[nodiscard]] static std::unique_lock<Mutex> lock(Mutex& mutex) {
    std::unique_lock held(mutex, std::try_to_lock);
    if (!held.owns_lock()) {
      about_to_wait();
      held.lock();
    }
    return held;
  }

 private:
  inline static thread_local WaitNotice* current_ = nullptr;
  std::function<void()> action_;
  WaitNotice* previous_;
  bool given_ = false;
};

}  // namespace platform
