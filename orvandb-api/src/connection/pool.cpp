#include "orvandb/pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "log.hpp"
#include "orvandb/core/protocol/codes.hpp"

namespace orvandb {

namespace {

// A connect the engine refused for want of a free slot is tried again after
// these pauses, doubling from the first to the last.
constexpr std::chrono::milliseconds kFirstFullEnginePause{20};
constexpr std::chrono::milliseconds kLongestFullEnginePause{500};

bool engine_full(const Error& e) {
  return e.sqlstate() == core::protocol::sqlstate::kTooManyConnections;
}

}  // namespace

namespace detail {

struct PoolShared {
  PoolShared(PoolConfig config, std::size_t slots)
      : budget(config.budget), manager(std::move(config)), slots(slots) {}
  std::shared_ptr<core::AsyncSemaphore> budget;
  PoolManager manager;
  core::AsyncSemaphore slots;
  std::mutex idle_mutex;
  std::deque<AsyncConnection> idle_connections;
  std::atomic<std::size_t> size{0};

  std::optional<AsyncConnection> take_idle() {
    std::lock_guard lock(idle_mutex);
    if (idle_connections.empty()) return std::nullopt;
    AsyncConnection c = std::move(idle_connections.back());
    idle_connections.pop_back();
    return c;
  }
};

}  // namespace detail

std::string PoolError::display() const {
  return fmt::format("Error occurred while creating a new object: {}", cause.display());
}

// ---------------------------------------------------------------------------
// The factory

asio::awaitable<Result<AsyncConnection>> PoolManager::connect(CreateMode mode) {
  const PoolConfig& c = *config_;
  // Named as pooled: the engine keeps slots such connections may not take.
  std::string name(core::protocol::kPoolApplicationName);
  if (c.user && c.password) {
    co_return co_await AsyncConnection::connect_with_auth(c.endpoint, c.database, mode, *c.user,
                                                          *c.password, std::move(name));
  }
  co_return co_await AsyncConnection::connect(c.endpoint, c.database, mode, std::move(name));
}

asio::awaitable<Result<AsyncConnection>> PoolManager::create() {
  const bool locked = co_await created_lock_.acquire();
  if (!locked) {
    co_return std::unexpected(Error{Error::Cancelled{"cancelled while creating a connection", {}}});
  }
  core::SemaphorePermit lock(created_lock_);
  if (database_created_) {
    lock.release();
    co_return co_await connect(CreateMode::DoNotCreate);
  }
  // Creators that find the flag unset take turns here until one succeeds,
  // so the create mode runs on one connection at a time.
  auto conn = co_await connect(config_->create_mode);
  if (conn) database_created_ = true;
  co_return conn;
}

asio::awaitable<Result<void>> PoolManager::recycle(AsyncConnection& connection) {
  auto state = connection.try_state();
  if (state && state->transaction_status != core::protocol::txn::kIdle) {
    // Its last holder dropped a transaction without ending it; the next
    // holder must not run inside it.
    library_log()->warn("pooled-connection-rollback reason=\"transaction left open\"");
    auto rolled = co_await connection.rollback();
    if (!rolled) co_return std::unexpected(std::move(rolled).error());
  }
  if (!config_->validate_on_recycle) co_return Result<void>{};
  auto checked = co_await connection.execute_command("SELECT 1");
  if (!checked) co_return std::unexpected(std::move(checked).error());
  co_return Result<void>{};
}

// ---------------------------------------------------------------------------
// Checked-out connections

PooledConnection::PooledConnection(std::shared_ptr<detail::PoolShared> pool,
                                   AsyncConnection connection, core::SemaphorePermit slot,
                                   core::SemaphorePermit budget)
    : pool_(std::move(pool)),
      connection_(std::move(connection)),
      slot_(std::move(slot)),
      budget_(std::move(budget)) {}

PooledConnection::~PooledConnection() {
  if (!pool_ || !connection_) return;
  const auto state = connection_->try_state();
  // Only a connection between exchanges goes back: one whose task was
  // cancelled mid-exchange, or that lost track of the server, is closed.
  const bool reusable = !pool_->budget && state && !state->desynchronized &&
                        (state->at_ready || state->pending_copy_cancel);
  if (reusable) {
    std::lock_guard lock(pool_->idle_mutex);
    pool_->idle_connections.push_back(std::move(*connection_));
  } else {
    library_log()->debug("pooled-connection-discarded");
    pool_->size.fetch_sub(1);
  }
  connection_.reset();
  budget_.release();
  slot_.release();
}

// ---------------------------------------------------------------------------
// The pool

Result<ConnectionPool> ConnectionPool::build(PoolConfig config) {
  const std::size_t slots = config.max_size == 0 ? 1 : config.max_size;
  return ConnectionPool(std::make_shared<detail::PoolShared>(std::move(config), slots));
}

std::size_t ConnectionPool::size() const noexcept {
  return shared_->size.load();
}

std::size_t ConnectionPool::idle() const noexcept {
  std::lock_guard lock(shared_->idle_mutex);
  return shared_->idle_connections.size();
}

asio::awaitable<std::expected<PooledConnection, PoolError>> ConnectionPool::get() {
  std::shared_ptr<detail::PoolShared> shared = shared_;
  const bool granted = co_await shared->slots.acquire();
  if (!granted) {
    co_return std::unexpected(
        PoolError{Error{Error::Cancelled{"cancelled while waiting for a connection", {}}}});
  }
  core::SemaphorePermit slot(shared->slots);
  while (true) {
    auto idle = shared->take_idle();
    if (!idle) break;
    auto recycled = co_await shared->manager.recycle(*idle);
    if (recycled) co_return PooledConnection(shared, std::move(*idle), std::move(slot));
    library_log()->debug("pooled-connection-recycle-failed error={:?}", recycled.error().display());
    shared->size.fetch_sub(1);
  }
  core::SemaphorePermit budget;
  if (shared->budget) {
    if (!co_await shared->budget->acquire()) {
      co_return std::unexpected(
          PoolError{Error{Error::Cancelled{"cancelled while waiting for a connection", {}}}});
    }
    budget = core::SemaphorePermit(*shared->budget);
  }
  auto created = co_await shared->manager.create();
  // An engine with no slot left for pooled connections is waited out, like
  // the slots and the budget above: the work is served late, never refused.
  auto pause = kFirstFullEnginePause;
  while (!created && engine_full(created.error())) {
    if (pause == kFirstFullEnginePause)
      library_log()->info("pooled-connect-waiting reason=\"engine full\"");
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    auto [waited] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (waited) {
      co_return std::unexpected(
          PoolError{Error{Error::Cancelled{"cancelled while waiting for a connection", {}}}});
    }
    pause = std::min(pause * 2, kLongestFullEnginePause);
    created = co_await shared->manager.create();
  }
  if (!created) co_return std::unexpected(PoolError{std::move(created).error()});
  shared->size.fetch_add(1);
  co_return PooledConnection(shared, std::move(*created), std::move(slot), std::move(budget));
}

}  // namespace orvandb
