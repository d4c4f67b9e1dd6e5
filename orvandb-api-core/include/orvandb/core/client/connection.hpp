#pragma once
// The blocking protocol connection: one connected stream (a TCP socket or the
// local stand-in of a named pipe), its read and write buffers, and the
// protocol operations the blocking client is built from. No time-outs: every
// read and write blocks until it completes, the peer closes, or the system
// reports an error. Used by one thread at a time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvandb/core/client/config.hpp"
#include "orvandb/core/client/error.hpp"
#include "orvandb/core/client/owned_messages.hpp"
#include "orvandb/core/client/read_buffer.hpp"
#include "orvandb/core/client/startup.hpp"
#include "orvandb/core/client/wire_operation.hpp"
#include "orvandb/core/protocol/message/backend.hpp"
#include "platform/unique_fd.hpp"

namespace orvandb::core {

using platform::UniqueFd;

enum class StreamKind : std::uint8_t { Tcp, NamedPipe };

class WireConnection {
 public:
  WireConnection(StreamKind kind, UniqueFd stream);
  WireConnection(const WireConnection&) = delete;
  WireConnection& operator=(const WireConnection&) = delete;

  /// Runs the start-up exchange; on an ErrorResponse the connection is
  /// drained (or marked desynchronized) before the server error is returned.
  ClientResult<void> startup(const StartupParams& params,
                             const std::optional<std::string>& password);

  /// The next message. Its variable parts are views into the read buffer,
  /// valid until the next call.
  ClientResult<protocol::backend::BackendMessage> read_message();
  /// Writes the whole write buffer out; on failure the buffer stays as it was.
  ClientResult<void> flush();
  /// Writes out what `op` offers; reads nothing.
  ClientResult<void> send(WireOperation& op);
  /// `send` on a connection that is not desynchronized (refused otherwise):
  /// how an exchange whose reply is read later begins.
  ClientResult<void> start(WireOperation& op);
  /// The one loop every operation runs on: writes what `op` offers, reads a
  /// frame and hands it over, until `op` yields (success) or ends (its
  /// outcome). Marks the connection desynchronized when `op` lost track.
  ClientResult<void> run(WireOperation& op);

  /// Query, then every message up to and including ReadyForQuery.
  ClientResult<OwnedMessages> simple_query(std::string_view sql);

  ClientResult<void> copy_in_start(std::string_view table, std::span<const std::string> columns,
                                   std::string_view format);
  ClientResult<void> copy_data(std::span<const std::byte> chunk);
  ClientResult<std::uint64_t> copy_finish();
  ClientResult<void> copy_fail(std::string_view message);

  /// Reads up to `kDrainBudget` messages looking for ReadyForQuery; false
  /// (and the connection marked desynchronized for good) when it did not come.
  bool drain_until_ready_bounded();

  void mark_desynchronized() noexcept { desynchronized_ = true; }
  [[nodiscard]] bool is_desynchronized() const noexcept { return desynchronized_; }
  /// Between exchanges: nothing is left unread, and the server has sent
  /// nothing more (no notice, no error before closing) and not closed.
  [[nodiscard]] bool is_quiet() const;
  [[nodiscard]] const BackendKey& backend_key() const noexcept { return key_; }
  [[nodiscard]] StreamKind kind() const noexcept { return kind_; }
  [[nodiscard]] int native_handle() const noexcept { return stream_.get(); }

 private:
  ClientResult<WireFrame> read_frame();
  ClientResult<void> write_all(std::span<const std::byte> data);
  ClientResult<std::size_t> read_some();

  StreamKind kind_;
  UniqueFd stream_;
  ReadBuffer rbuf_;
  std::vector<std::byte> wbuf_;
  BackendKey key_;
  // Read without the connection lock by `Client::is_desynchronized`.
  std::atomic<bool> desynchronized_{false};
};

}  // namespace orvandb::core
