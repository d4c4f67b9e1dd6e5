#pragma once
// Server messages kept past the read buffer they arrived in.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orvandb/core/protocol/message/backend.hpp"

namespace orvandb::core {

/// Messages of one simple query, owned (the connection's buffer is reused).
class OwnedMessages {
 public:
  void push(std::uint8_t tag, std::span<const std::byte> body);
  [[nodiscard]] std::size_t size() const noexcept { return frames_.size(); }
  /// Message `i`, decoded again from the kept bytes.
  [[nodiscard]] protocol::backend::BackendMessage at(std::size_t i) const;
  [[nodiscard]] std::vector<protocol::backend::BackendMessage> all() const;

 private:
  struct Frame {
    std::uint8_t tag;
    std::size_t offset;
    std::size_t size;
  };
  std::vector<std::byte> bytes_;
  std::vector<Frame> frames_;
};

}  // namespace orvandb::core
