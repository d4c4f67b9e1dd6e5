#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/wait_notice.hpp"

namespace rurezor::server {

/// A value behind a blocking mutex that remembers whether a holder failed
/// while holding it (an exception left the holder's scope). Such a lock is
/// "poisoned"; every user decides what a poisoned lock means for its step.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    ~Guard() {
      if (owner_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_ = true;
      }
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    [[nodiscard]] bool poisoned() const { return owner_->poisoned_; }
    void unlock() { lock_.unlock(); }

   private:
    friend class Locked;
    Guard(Locked* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    Locked* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  /// Waits for the lock; a thread that gives notice before it waits
  /// (`platform::WaitNotice`) gives it when another holder has the lock.
  Guard lock() { return Guard(this, platform::WaitNotice::lock(mutex_)); }

  /// The lock when it is free right now; none when another holder has it.
  std::optional<Guard> try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Guard(this, std::move(lock));
  }

  /// Marks the lock as poisoned, as a failed holder would.
  void poison() { poisoned_ = true; }

 private:
  std::mutex mutex_;
  T value_{};
  std::atomic<bool> poisoned_{false};
};

}  // namespace rurezor::server
