/*
 * Keeps a reply's messages beyond the life of the read buffer by copying their bodies into one
 * byte vector. Each frame stores an offset, not a pointer, so the vector may grow and move.
 */
#include "orvandb/core/client/owned_messages.hpp"

namespace orvandb::core {

namespace backend = protocol::backend;

void OwnedMessages::push(std::uint8_t tag_byte, std::span<const std::byte> body) {
  // The offset is the size before the insert below; swapping the two lines would make it point
  // past the body.
  frames_.push_back(Frame{tag_byte, bytes_.size(), body.size()});
  bytes_.insert(bytes_.end(), body.begin(), body.end());
}

backend::BackendMessage OwnedMessages::at(std::size_t i) const {
  const Frame& f = frames_[i];
  // The bytes were decoded once already when they arrived.
  return *backend::BackendMessage::parse(
      f.tag, std::span<const std::byte>(bytes_).subspan(f.offset, f.size));
}

std::vector<backend::BackendMessage> OwnedMessages::all() const {
  std::vector<backend::BackendMessage> out;
  out.reserve(frames_.size());
  for (std::size_t i = 0; i < frames_.size(); ++i) out.push_back(at(i));
  return out;
}

}  // namespace orvandb::core
