#pragma once
// Cancellation of one request. The client may cancel a request it sent
// ("notifications/cancelled"); the framework then marks the request's token,
// runs the stops its handler registered (for instance a cancel of a running
// database statement) and drops the request's answer. When the input ends,
// every running request is cancelled the same way before the session waits
// for them (and still answers them).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace platform::mcp {

class CancelToken {
 public:
  /// Removes its stop from the token when it ends; while a stop runs, the
  /// removal waits for it, so a stop never outlives what it refers to.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept : token_(std::move(other.token_)), id_(other.id_) {}
    Registration& operator=(Registration&&) = delete;
    Registration(const Registration&) = delete;
    ~Registration();

   private:
    friend class CancelToken;
    Registration(std::shared_ptr<CancelToken> token, std::uint64_t id)
        : token_(std::move(token)), id_(id) {}
    std::shared_ptr<CancelToken> token_;
    std::uint64_t id_ = 0;
  };

  [[nodiscard]] bool cancelled() const;
  /// Marks the token and runs every registered stop once. Later calls do nothing.
  void cancel();
  /// Runs the stops registered now, once, without cancelling the request:
  /// what it does later runs normally (the end of input stops running
  /// statements, and requests that had not started yet are still answered).
  void stop_running();
  /// Registers `stop`, run by `cancel`; a token cancelled already runs it
  /// at once (and registers nothing).
  [[nodiscard]] static Registration on_cancel(const std::shared_ptr<CancelToken>& token,
                                              std::function<void()> stop);

 private:
  mutable std::recursive_mutex mutex_;
  bool cancelled_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> stops_;
};

/// The token of the request this thread serves; empty outside a request.
[[nodiscard]] const std::shared_ptr<CancelToken>& current_cancel_token() noexcept;

/// Makes `token` the current one for the length of a scope.
class CurrentCancelScope {
 public:
  explicit CurrentCancelScope(std::shared_ptr<CancelToken> token);
  ~CurrentCancelScope();
  CurrentCancelScope(const CurrentCancelScope&) = delete;
  CurrentCancelScope& operator=(const CurrentCancelScope&) = delete;

 private:
  std::shared_ptr<CancelToken> previous_;
};

}  // namespace platform::mcp
