#pragma once
// The read side of a wire connection without the I/O: received bytes, cut
// into frames. The blocking and the asynchronous connection each move bytes
// from their stream into it and take whole frames out.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "orvandb/core/client/error.hpp"

namespace orvandb::core {

/// One framed backend message; the body is a view into the read buffer,
/// valid until the next read into it.
struct WireFrame {
  std::uint8_t tag = 0;
  std::span<const std::byte> body;
};

class ReadBuffer {
 public:
  /// The room kept free behind the received bytes for every read; the
  /// connections' write buffers start with as much.
  static constexpr std::size_t kRoom = 64 * 1024;

  ReadBuffer();

  /// The next whole frame, or nothing when more bytes are needed. A header
  /// that cannot be a frame is a failure.
  std::optional<ClientResult<WireFrame>> next_frame();
  /// Where the next read lands: at least `kRoom` bytes. Moves the unread
  /// tail to the front first, so the buffer does not creep; it grows (by
  /// doubling) with what arrives, never with what a header announces, so a
  /// peer cannot make us allocate a frame it has not sent. Invalidates the
  /// frames handed out before.
  std::span<std::byte> room();
  /// `n` bytes were read into `room()`.
  void received(std::size_t n) noexcept { end_ += n; }
  /// Nothing received is left unread.
  [[nodiscard]] bool drained() const noexcept { return pos_ == end_; }

 private:
  std::unique_ptr<std::byte[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t pos_ = 0;  // first byte not yet handed out
  std::size_t end_ = 0;  // end of the received bytes
};

}  // namespace orvandb::core
