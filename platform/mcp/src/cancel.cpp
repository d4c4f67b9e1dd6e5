/*
 * Callbacks registered on a shared token run when it is cancelled, or at once if it already was.
 * Each Registration takes its callback back when it is destroyed. CurrentCancelScope sets the
 * calling thread's token and puts the previous one back at its end, so scopes on a thread have to
 * nest.
 */
#include "platform/mcp/cancel.hpp"

#include <utility>

namespace platform::mcp {

namespace {
thread_local std::shared_ptr<CancelToken> tl_token;
}

CancelToken::Registration::~Registration() {
  if (!token_) return;
  std::lock_guard lock(token_->mutex_);
  token_->stops_.erase(id_);
}

bool CancelToken::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void CancelToken::cancel() {
  std::lock_guard lock(mutex_);
  if (cancelled_) return;
  cancelled_ = true;
  stop_running();
}

void CancelToken::stop_running() {
  // cancel() calls this with mutex_ already held, so mutex_ has to be a recursive type.
  std::lock_guard lock(mutex_);
  // Run under the lock: a registration that ends meanwhile waits for its stop.
  auto stops = std::move(stops_);
  // A moved-from container has no promised content; cleared, a Registration that ends later finds
  // nothing to erase.
  stops_.clear();
  for (auto& [id, stop] : stops) {
    try {
      stop();
    } catch (...) {
      // A stop is best effort; the request ends on its own either way.
    }
  }
}

CancelToken::Registration CancelToken::on_cancel(const std::shared_ptr<CancelToken>& token,
                                                 std::function<void()> stop) {
  if (!token) return {};
  std::lock_guard lock(token->mutex_);
  if (token->cancelled_) {
    stop();
    return {};
  }
  const std::uint64_t id = token->next_id_++;
  token->stops_.emplace(id, std::move(stop));
  return Registration(token, id);
}

const std::shared_ptr<CancelToken>& current_cancel_token() noexcept {
  return tl_token;
}

CurrentCancelScope::CurrentCancelScope(std::shared_ptr<CancelToken> token)
    : previous_(std::exchange(tl_token, std::move(token))) {}

CurrentCancelScope::~CurrentCancelScope() {
  tl_token = std::move(previous_);
}

}  // namespace platform::mcp
