#pragma once
// A bounded pool of asynchronous connections to one database of the engine,
// handed to concurrent tasks one task per connection at a time. Connections
// are made lazily on check-out; nothing waits with a time-out.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "orvandb/async_connection.hpp"
#include "orvandb/core/client/async_semaphore.hpp"
#include "orvandb/create_mode.hpp"
#include "orvandb/error.hpp"

namespace orvandb {

struct PoolConfig {
  std::string endpoint;
  /// The database file every connection of the pool attaches.
  std::string database;
  /// Used only when both are present.
  std::optional<std::string> user;
  std::optional<std::string> password;
  /// The most connections that exist at once, checked out and idle together.
  std::size_t max_size = 1;
  /// An idle connection must answer "SELECT 1" before it is handed out again.
  bool validate_on_recycle = true;
  /// Applied by the first connection that succeeds; later ones only attach.
  CreateMode create_mode = CreateMode::DoNotCreate;
  /// Shared by every pool of one owner: each connection that exists holds a
  /// permit of it, so the owner's pools together never make more
  /// connections than it has permits, whatever their sizes. A new connection
  /// waits for a permit; none is ever refused. With a budget, a connection
  /// handed back is closed rather than kept idle, so that a pool with no
  /// work holds none of the budget another pool waits for.
  std::shared_ptr<core::AsyncSemaphore> budget;
};

/// Why a check-out failed: the connect error that creating a connection
/// ended with.
struct PoolError {
  Error cause;
  /// "Error occurred while creating a new object: {cause}".
  [[nodiscard]] std::string display() const;
};

/// The pool's connection factory.
class PoolManager {
 public:
  explicit PoolManager(PoolConfig config)
      : config_(std::make_shared<const PoolConfig>(std::move(config))) {}

  /// A new connection: with the configured `CreateMode` until one such
  /// connect has succeeded (one at a time), with DoNotCreate afterwards.
  asio::awaitable<Result<AsyncConnection>> create();
  /// A new connection with `mode`, as the configured user when both user and
  /// password are set, else as the internal user.
  asio::awaitable<Result<AsyncConnection>> connect(CreateMode mode);
  /// Readies an idle connection for reuse: a transaction left open by its
  /// last holder is rolled back, then "SELECT 1" when configured.
  asio::awaitable<Result<void>> recycle(AsyncConnection& connection);

  [[nodiscard]] const PoolConfig& config() const noexcept { return *config_; }

 private:
  std::shared_ptr<const PoolConfig> config_;
  core::AsyncSemaphore created_lock_{1};
  bool database_created_ = false;  // read and written under created_lock_
};

namespace detail {
struct PoolShared;
}

/// A checked-out connection. Released, it goes back to the idle set when it
/// is between exchanges and in sync with the server; a connection left in
/// the middle of an exchange (a cancelled task) or desynchronized is closed.
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<detail::PoolShared> pool, AsyncConnection connection,
                   core::SemaphorePermit slot, core::SemaphorePermit budget = {});
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  ~PooledConnection();

  AsyncConnection& operator*() noexcept { return *connection_; }
  AsyncConnection* operator->() noexcept { return &*connection_; }

 private:
  std::shared_ptr<detail::PoolShared> pool_;
  std::optional<AsyncConnection> connection_;
  core::SemaphorePermit slot_;
  core::SemaphorePermit budget_;  // held while connection_ exists, when the pool has a budget
};

class ConnectionPool {
 public:
  /// Builds the pool; no connection is made yet.
  [[nodiscard]] static Result<ConnectionPool> build(PoolConfig config);

  /// Waits for a free slot, then hands out an idle connection that passes
  /// its recycle step (failing ones are closed silently) or a new one.
  asio::awaitable<std::expected<PooledConnection, PoolError>> get();

  /// Connections that exist (checked out and idle).
  [[nodiscard]] std::size_t size() const noexcept;
  [[nodiscard]] std::size_t idle() const noexcept;

 private:
  explicit ConnectionPool(std::shared_ptr<detail::PoolShared> shared)
      : shared_(std::move(shared)) {}
  std::shared_ptr<detail::PoolShared> shared_;
};

}  // namespace orvandb
