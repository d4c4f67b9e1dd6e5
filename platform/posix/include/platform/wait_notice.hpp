#pragma once

// A thread that could pass some of its own work to another thread (reading a
// session's input while it serves a request) only once it has to wait asks
// to be told when that moment comes. Code that is about to block on
// something outside the thread (a socket with nothing to read yet, a lock
// another thread holds, a process being started) calls `about_to_wait()`,
// which runs the thread's notice, once. A thread without a notice pays one
// thread-local read.
//
// A notice can watch descriptors (the session's input): a wait for a
// descriptor to read (`before_read`) then covers them too, and the notice
// is given only if one of them turns readable first. A short wait that ends
// before anything arrives there hands nothing over, so no other thread is
// woken for it.

#include <poll.h>

#include <array>
#include <cerrno>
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
  /// As above, and a wait in `before_read` gives the notice only once one
  /// of `watched` (-1 for none) is readable, closed or failing.
  WaitNotice(std::function<void()> action, std::array<int, 2> watched) noexcept
      : WaitNotice(std::move(action)) {
    watched_ = watched;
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

  /// Called before a read of `fd` that blocks until something arrives.
  /// When this thread has a notice pending and `fd` has nothing to read
  /// yet, the notice is given before the read would wait; a notice that
  /// watches descriptors waits here for `fd` and them together, and is
  /// given only if one of them is ready before `fd` is. Without a notice,
  /// returns at once.
  static void before_read(int fd) noexcept {
    WaitNotice* notice = current_;
    if (notice == nullptr) return;
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    fds[count++] = pollfd{fd, POLLIN, 0};
    for (const int w : notice->watched_)
      if (w >= 0) fds[count++] = pollfd{w, POLLIN, 0};
    const int timeout = count > 1 ? -1 : 0;
    int n = 0;
    do {
      n = ::poll(fds.data(), count, timeout);
    } while (n < 0 && errno == EINTR);
    // A failed poll is no reason to keep the notice: the read that follows
    // may wait.
    if (n > 0 && fds[0].revents != 0) return;
    about_to_wait();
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
  std::array<int, 2> watched_{-1, -1};
  bool given_ = false;
};

}  // namespace platform
