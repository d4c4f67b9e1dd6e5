#pragma once
// The asynchronous client of the engine's wire protocol: one connection under
// an asynchronous mutex, commands, streamed queries, COPY from the client and
// cancel requests over a second, short-lived connection.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "orvandb/core/client/async_connection.hpp"
#include "orvandb/core/client/async_semaphore.hpp"
#include "orvandb/core/client/config.hpp"
#include "orvandb/core/client/endpoint.hpp"
#include "orvandb/core/client/error.hpp"
#include "orvandb/core/client/owned_messages.hpp"
#include "orvandb/core/client/result.hpp"
#include "orvandb/core/protocol/codes.hpp"

namespace orvandb::core {

namespace detail {

/// The connection and its one-permit mutex, shared by the client and whatever
/// holds the connection (streams, COPY writers, background close tasks).
struct AsyncSlot {
  explicit AsyncSlot(AsyncWireConnection c) : conn(std::move(c)) {}
  AsyncSemaphore mutex{1};
  AsyncWireConnection conn;
  // Set without the lock by a COPY writer dropped while another task held
  // the connection: the server may still be in COPY mode, so nothing may be
  // sent on it again.
  std::atomic<bool> abandoned{false};
};

/// The held mutex of a slot; releasing it wakes the next waiter.
class AsyncGuard {
 public:
  AsyncGuard() = default;
  /// Adopts a permit already taken on `slot`'s mutex.
  explicit AsyncGuard(std::shared_ptr<AsyncSlot> slot) noexcept : slot_(std::move(slot)) {}
  AsyncGuard(AsyncGuard&& other) noexcept : slot_(std::move(other.slot_)) {}
  AsyncGuard& operator=(AsyncGuard&& other) noexcept {
    if (this != &other) {
      release();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ~AsyncGuard() { release(); }
  void release() noexcept {
    if (slot_) std::exchange(slot_, nullptr)->mutex.release();
  }
  [[nodiscard]] bool held() const noexcept { return slot_ != nullptr; }
  AsyncWireConnection& conn() noexcept { return slot_->conn; }
  AsyncSlot& slot() noexcept { return *slot_; }

 private:
  std::shared_ptr<AsyncSlot> slot_;
};

/// Waits for the slot's mutex; kind Cancelled when the task was cancelled
/// while waiting.
asio::awaitable<ClientResult<AsyncGuard>> lock_async(const std::shared_ptr<AsyncSlot>& slot);
/// The mutex without waiting, or nothing when it is held.
std::optional<AsyncGuard> try_lock_async(const std::shared_ptr<AsyncSlot>& slot);

}  // namespace detail

class AsyncQueryStream;
class AsyncCopyInWriter;

/// What the owner of a client can learn about its connection without
/// waiting (used to decide whether an idle connection may be handed out).
struct AsyncConnectionState {
  bool desynchronized = false;
  bool at_ready = false;
  bool pending_copy_cancel = false;
  char transaction_status = 'I';
};

class AsyncClient {
 public:
  /// Connects over TCP to the configured host and port and runs start-up.
  static asio::awaitable<ClientResult<AsyncClient>> connect(Config config);
  /// Connects to a named pipe (its local stand-in) and runs start-up.
  static asio::awaitable<ClientResult<AsyncClient>> connect_named_pipe(std::string pipe_path,
                                                                       Config config);

  AsyncClient(AsyncClient&&) noexcept = default;
  AsyncClient& operator=(AsyncClient&&) noexcept = default;
  AsyncClient(const AsyncClient&) = delete;
  AsyncClient& operator=(const AsyncClient&) = delete;

  /// One Query message; every reply up to and including ReadyForQuery.
  asio::awaitable<ClientResult<OwnedMessages>> execute(std::string_view sql);
  /// Starts an extended query; the stream holds the connection until it
  /// ends. `result_format` is the engine's own binary format except against
  /// servers that do not speak it.
  asio::awaitable<ClientResult<AsyncQueryStream>> query_stream(
      std::string_view sql, std::size_t batch_size,
      std::int16_t result_format = protocol::format::kOrvanBinary);
  /// Starts "COPY table (columns) FROM STDIN WITH (FORMAT format)"; `table`
  /// and `format` go in unchanged, the columns as quoted identifiers.
  asio::awaitable<ClientResult<AsyncCopyInWriter>> copy_in(std::string_view table,
                                                           std::span<const std::string> columns,
                                                           std::string_view format);

  /// A cancel request for the statement running on this connection, over a
  /// new blocking connection (no runtime needed).
  ClientResult<void> cancel() const;
  /// `cancel`, with a failure only logged.
  void cancel_best_effort() const;

  [[nodiscard]] const Endpoint& endpoint() const noexcept { return endpoint_; }
  [[nodiscard]] BackendKey backend_key() const noexcept { return key_; }
  [[nodiscard]] std::shared_ptr<const QueryCanceller> canceller() const noexcept {
    return canceller_;
  }
  /// The connection's state, or nothing while another task holds it.
  [[nodiscard]] std::optional<AsyncConnectionState> try_state() const;
  /// A weak handle to the connection, for objects that must not keep it open.
  [[nodiscard]] std::weak_ptr<detail::AsyncSlot> connection_handle() const noexcept {
    return slot_;
  }
  [[nodiscard]] const std::shared_ptr<detail::AsyncSlot>& slot() const noexcept { return slot_; }

 private:
  AsyncClient(Endpoint endpoint, std::shared_ptr<detail::AsyncSlot> slot);
  // Runs start-up on a connected stream.
  static asio::awaitable<ClientResult<AsyncClient>> finish_connect(AsyncWireConnection conn,
                                                                   Endpoint endpoint,
                                                                   Config config);
  // The preamble of an exchange (a writer abandoned mid-COPY gives the
  // connection up), then the request written out, or the whole exchange.
  static asio::awaitable<ClientResult<void>> start(detail::AsyncGuard& guard, WireOperation& op);
  static asio::awaitable<ClientResult<void>> exchange(detail::AsyncGuard& guard, WireOperation& op);
  friend class AsyncPreparedStatement;

  Endpoint endpoint_;
  std::shared_ptr<detail::AsyncSlot> slot_;
  BackendKey key_;
  std::shared_ptr<const QueryCanceller> canceller_;
};

}  // namespace orvandb::core
