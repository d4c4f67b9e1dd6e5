#pragma once
// COPY from the client on the asynchronous client. The writer takes the
// connection's mutex for each step only, so the owner keeps other exchanges
// off the client until `finish`.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>

#include "orvandb/core/client/async_client.hpp"

namespace orvandb::core {

inline constexpr std::string_view kCopyWriterDroppedText =
    "COPY writer dropped without finish or cancel";

class AsyncCopyInWriter {
 public:
  explicit AsyncCopyInWriter(std::shared_ptr<detail::AsyncSlot> slot) : slot_(std::move(slot)) {}
  AsyncCopyInWriter(AsyncCopyInWriter&& other) noexcept
      : slot_(std::move(other.slot_)), finished_(other.finished_) {}
  AsyncCopyInWriter& operator=(AsyncCopyInWriter&&) = delete;
  /// Unfinished: queues CopyFail for the connection's next exchange, which
  /// sends it and swallows the server's error and ReadyForQuery first. When
  /// another task holds the connection at that moment nothing can be queued,
  /// and the connection is refused as desynchronized from then on.
  ~AsyncCopyInWriter();

  /// One CopyData message, written out at once.
  asio::awaitable<ClientResult<void>> send(std::span<const std::byte> chunk);
  /// CopyDone; the server's row count ("COPY n"), 0 when its tag has none.
  asio::awaitable<ClientResult<std::uint64_t>> finish();
  /// CopyFail with `message`; succeeds once the server has ended the copy
  /// (its error for the abandoned copy is the expected answer).
  asio::awaitable<ClientResult<void>> cancel(std::string_view message);

 private:
  std::shared_ptr<detail::AsyncSlot> slot_;
  bool finished_ = false;
};

}  // namespace orvandb::core
