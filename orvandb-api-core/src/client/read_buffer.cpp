/*
 * Splits a received byte stream into wire frames without copying their bodies. The bytes from pos_
 * to end_ are the unread ones: next_frame cuts whole frames off the front, and room compacts or
 * enlarges the storage and returns the free tail. A frame's body points into this storage, so it
 * must be used before the next call to room.
 */
#include "orvandb/core/client/read_buffer.hpp"

#include <cstring>

#include "orvandb/core/protocol/message/backend.hpp"

namespace orvandb::core {

namespace backend = protocol::backend;

ReadBuffer::ReadBuffer() : bytes_(new std::byte[kRoom]), capacity_(kRoom) {}

std::optional<ClientResult<WireFrame>> ReadBuffer::next_frame() {
  const std::size_t avail = end_ - pos_;
  if (avail < backend::kHeaderSize) return std::nullopt;
  auto size = backend::frame_size(std::span<const std::byte>(bytes_.get() + pos_, avail));
  if (!size) {
    return ClientResult<WireFrame>(std::unexpected(ClientError::from_io(std::move(size).error())));
  }
  // An incomplete frame leaves pos_ alone, so the same header is looked at again once more bytes
  // are in.
  if (avail < *size) return std::nullopt;
  const std::byte* start = bytes_.get() + pos_;
  pos_ += *size;
  return ClientResult<WireFrame>(WireFrame{
      std::to_integer<std::uint8_t>(start[0]),
      std::span<const std::byte>(start + backend::kHeaderSize, *size - backend::kHeaderSize)});
}

std::span<std::byte> ReadBuffer::room() {
  if (pos_ > 0) {
    const std::size_t unread = end_ - pos_;
    if (unread > 0) std::memmove(bytes_.get(), bytes_.get() + pos_, unread);
    pos_ = 0;
    end_ = unread;
  }
  if (capacity_ - end_ < kRoom) {
    std::size_t cap = capacity_ * 2;
    while (cap - end_ < kRoom) cap *= 2;
    std::unique_ptr<std::byte[]> bigger(new std::byte[cap]);
    std::memcpy(bigger.get(), bytes_.get(), end_);
    bytes_ = std::move(bigger);
    capacity_ = cap;
  }
  return {bytes_.get() + end_, capacity_ - end_};
}

}  // namespace orvandb::core
