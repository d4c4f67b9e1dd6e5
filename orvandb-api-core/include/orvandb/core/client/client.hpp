#pragma once
// The blocking client of the engine's wire protocol: one connection behind a
// mutex, simple queries, streamed extended queries, COPY from the client and
// cancel requests over a second, short-lived connection.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvandb/core/client/config.hpp"
#include "orvandb/core/client/connection.hpp"
#include "orvandb/core/client/endpoint.hpp"
#include "orvandb/core/client/error.hpp"
#include "orvandb/core/client/query_exchange.hpp"
#include "orvandb/core/client/result.hpp"
#include "orvandb/core/client/wire_operation.hpp"
#include "orvandb/core/protocol/codes.hpp"

namespace orvandb::core {

namespace detail {

/// The connection and its mutex, shared by the client and whatever holds the
/// connection (streams, COPY writers).
struct ConnectionSlot {
  ConnectionSlot(StreamKind kind, UniqueFd stream) : conn(kind, std::move(stream)) {}
  std::mutex mutex;
  WireConnection conn;
  bool poisoned = false;  // a holder unwound by an exception mid-exchange
};

/// The connection lock. Destroyed while an exception unwinds, it poisons the
/// slot: the exchange it guarded was cut short.
class ConnectionGuard {
 public:
  ConnectionGuard() = default;
  explicit ConnectionGuard(std::shared_ptr<ConnectionSlot> slot);
  ConnectionGuard(ConnectionGuard&& other) noexcept;
  ConnectionGuard& operator=(ConnectionGuard&& other) noexcept;
  ~ConnectionGuard() { release(); }
  void release() noexcept;
  [[nodiscard]] bool held() const noexcept { return lock_.owns_lock(); }
  WireConnection& conn() noexcept { return slot_->conn; }

 private:
  std::shared_ptr<ConnectionSlot> slot_;
  std::unique_lock<std::mutex> lock_;
  int uncaught_ = 0;
};

/// Locks the slot; "connection mutex poisoned" when a holder was cut short.
ClientResult<ConnectionGuard> lock_connection(const std::shared_ptr<ConnectionSlot>& slot);

class EndpointCanceller;

}  // namespace detail

/// Streams the rows of one extended query in batches. Holds the client's
/// connection until ReadyForQuery or an error ends the result; dropped early
/// it sends a cancel request and drains at most 1,024 messages (else the
/// connection is marked desynchronized: `DropPolicy::CancelAndDrain`). The
/// reply is read by a `StreamOperation`; this only moves the bytes.
class QueryStream {
 public:
  QueryStream(detail::ConnectionGuard guard, std::shared_ptr<const QueryCanceller> canceller,
              StreamOperation op);
  QueryStream(QueryStream&&) noexcept = default;
  QueryStream& operator=(QueryStream&&) noexcept;
  ~QueryStream();

  /// The next batch of at most `batch_size` rows; nothing at the end.
  ClientResult<std::optional<RowBatch>> next_batch();
  /// The columns of the first RowDescription; absent before it or for a
  /// statement without rows.
  [[nodiscard]] const std::optional<std::vector<ResultColumn>>& columns() const noexcept {
    return op_.exchange().columns();
  }
  [[nodiscard]] bool finished() const noexcept { return op_.exchange().finished(); }
  [[nodiscard]] std::size_t batch_size() const noexcept { return op_.exchange().batch_size(); }
  /// Ends an unfinished stream now, as dropping it does, but first sends a
  /// cancel request and reads past up to `skip_rows` rows the engine had
  /// already sent.
  void finish_early(std::size_t skip_rows) noexcept;

 private:
  detail::ConnectionGuard guard_;
  std::shared_ptr<const QueryCanceller> canceller_;
  StreamOperation op_;
};

class CopyInWriter;

class Client {
 public:
  /// Connects to a TCP endpoint (host and port replace the configured ones)
  /// or a named pipe, and runs the start-up exchange.
  static ClientResult<Client> connect(const Endpoint& endpoint, const Config& config);
  static ClientResult<Client> connect_tcp(const Config& config);
  static ClientResult<Client> connect_named_pipe(std::string_view pipe_path, const Config& config);

  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Runs one or more statements; answers the affected-row count of the last
  /// command tag that carries one (INSERT's third word, COPY, UPDATE, DELETE
  /// and SELECT's second), else 0. Notices are logged.
  ClientResult<std::uint64_t> simple_query(std::string_view sql);

  /// Starts an extended query and answers its row stream. `result_format` is
  /// the engine's own binary format; other codes exist for servers that do
  /// not speak it (tests against another server).
  ClientResult<QueryStream> query_stream(
      std::string_view sql, std::size_t batch_size,
      std::int16_t result_format = protocol::format::kOrvanBinary);

  /// Starts "COPY table (columns) FROM STDIN WITH (FORMAT format)".
  ClientResult<CopyInWriter> copy_in(std::string_view table, std::span<const std::string> columns,
                                     std::string_view format);

  /// A cancel request for the statement running on this connection.
  ClientResult<void> cancel() const;
  void cancel_best_effort() const;

  [[nodiscard]] const Endpoint& endpoint() const noexcept;
  [[nodiscard]] BackendKey backend_key() const noexcept;
  /// The canceller result streams hold.
  [[nodiscard]] std::shared_ptr<const QueryCanceller> canceller() const noexcept;
  /// A weak handle to the connection.
  [[nodiscard]] std::weak_ptr<detail::ConnectionSlot> connection_handle() const noexcept {
    return slot_;
  }
  /// Whether the connection lost track of the server's replies for good.
  [[nodiscard]] bool is_desynchronized() const;
  /// No exchange in progress and nothing arrived since the last one (see
  /// WireConnection::is_quiet); false while a stream or COPY holds the
  /// connection.
  [[nodiscard]] bool is_quiet() const;

 private:
  Client(std::shared_ptr<detail::ConnectionSlot> slot,
         std::shared_ptr<const detail::EndpointCanceller> canceller);
  // Runs start-up on a connected stream.
  static ClientResult<Client> start(StreamKind kind, UniqueFd stream, Endpoint endpoint,
                                    const Config& config);

  std::shared_ptr<detail::ConnectionSlot> slot_;
  std::shared_ptr<const detail::EndpointCanceller> canceller_;
};

/// Sends a CancelRequest for `key` to `endpoint` over a new connection.
ClientResult<void> send_cancel_request(const Endpoint& endpoint, const BackendKey& key);

}  // namespace orvandb::core
