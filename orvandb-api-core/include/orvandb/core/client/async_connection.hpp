#pragma once
// The asynchronous protocol connection: one connected stream (TCP, or the
// local stand-in of a named pipe) driven by asio, its buffers, what start-up
// learned, and the two flags that decide whether it may still be used. Only
// the holder of the connection's asynchronous mutex touches it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/generic/stream_protocol.hpp>

#include "orvandb/core/client/config.hpp"
#include "orvandb/core/client/connection.hpp"
#include "orvandb/core/client/error.hpp"
#include "orvandb/core/client/read_buffer.hpp"
#include "orvandb/core/client/startup.hpp"
#include "orvandb/core/client/wire_operation.hpp"
#include "orvandb/core/protocol/message/backend.hpp"

namespace orvandb::core {

/// TCP and Unix domain sockets alike.
using AsyncStream = asio::generic::stream_protocol::socket;

class AsyncWireConnection {
 public:
  /// One framed message; the body is a view into the read buffer, valid
  /// until the next read.
  using Frame = WireFrame;

  AsyncWireConnection(StreamKind kind, AsyncStream stream);
  AsyncWireConnection(AsyncWireConnection&&) noexcept = default;
  AsyncWireConnection(const AsyncWireConnection&) = delete;
  AsyncWireConnection& operator=(const AsyncWireConnection&) = delete;

  /// The start-up exchange; after a server error the connection is drained
  /// first.
  asio::awaitable<ClientResult<void>> startup(const StartupParams& params,
                                              const std::optional<std::string>& password);

  /// The next frame, refilling the read buffer as needed.
  asio::awaitable<ClientResult<Frame>> read_frame();
  /// The next message (views into the read buffer, valid until the next read).
  asio::awaitable<ClientResult<protocol::backend::BackendMessage>> read_message();
  /// A frame already in the read buffer, without I/O; nothing when more bytes
  /// are needed. Lets a reader walk a full buffer without suspending.
  std::optional<ClientResult<Frame>> buffered_frame();
  /// Reads once from the stream into the buffer; fails with "connection
  /// closed" at the end of the stream.
  asio::awaitable<ClientResult<void>> refill();

  /// The one loop every operation runs on: writes what `op` offers, reads a
  /// frame and hands it over, until `op` yields (success) or ends (its
  /// outcome). Marks the connection desynchronized when `op` lost track.
  asio::awaitable<ClientResult<void>> run(WireOperation& op);
  /// The preamble of `begin_exchange`, then what `op` offers written out;
  /// nothing read. How an exchange whose reply is read later begins.
  asio::awaitable<ClientResult<void>> start(WireOperation& op);
  /// The preamble of `begin_exchange`, then `run`.
  asio::awaitable<ClientResult<void>> exchange(WireOperation& op);

  /// Sends the write buffer and empties it; on failure it keeps its bytes.
  asio::awaitable<ClientResult<void>> write_all();
  /// One CopyData message: pending bytes first, then the header and the chunk
  /// straight from the caller's memory.
  asio::awaitable<ClientResult<void>> copy_data(std::span<const std::byte> chunk);

  /// Sends a queued CopyFail and swallows the reply up to ReadyForQuery.
  asio::awaitable<ClientResult<void>> drain_pending_copy_cancel();
  /// What every exchange starts with: the refusal of a desynchronized
  /// connection, then the drain of a pending COPY cancel.
  asio::awaitable<ClientResult<void>> begin_exchange();
  /// Queues CopyFail without sending it; the next exchange sends and drains it.
  void queue_copy_fail(std::string_view message);
  void mark_desynchronized() noexcept { desynchronized_ = true; }

  [[nodiscard]] bool is_desynchronized() const noexcept { return desynchronized_; }
  [[nodiscard]] bool pending_copy_cancel() const noexcept {
    return pending_copy_cancel_.has_value();
  }
  /// True when the last message read was ReadyForQuery: no exchange is half
  /// done, so another task may start one.
  [[nodiscard]] bool at_ready() const noexcept { return at_ready_; }
  /// The transaction status of the last ReadyForQuery ('I', 'T' or 'E').
  [[nodiscard]] char transaction_status() const noexcept { return transaction_status_; }
  [[nodiscard]] const BackendKey& backend_key() const noexcept { return key_; }
  [[nodiscard]] StreamKind kind() const noexcept { return kind_; }

 private:
  // A stream operation our own task cancelled may have stopped inside a
  // message: nobody can tell where the reply stream stands afterwards.
  ClientError stream_failure(const std::error_code& ec);
  void note_frame(const Frame& frame) noexcept;

  StreamKind kind_;
  AsyncStream stream_;
  ReadBuffer rbuf_;
  std::vector<std::byte> wbuf_;
  BackendKey key_;
  std::optional<CopyFailOperation> pending_copy_cancel_;
  bool desynchronized_ = false;
  bool at_ready_ = false;
  char transaction_status_ = 'I';
};

}  // namespace orvandb::core
