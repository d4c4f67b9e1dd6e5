#pragma once

#include <mutex>
#include <span>
#include <string_view>

#include "platform/mcp/peer.hpp"

namespace platform::mcp {

/// Writes whole lines to a file descriptor, one writer at a time. After the
/// first failed write the descriptor counts as closed and every later line fails.
class FdLineWriter final : public LineWriter {
 public:
  explicit FdLineWriter(int fd) : fd_(fd) {}
  std::expected<void, std::string> write_line(std::string_view line) override;
  /// Writes the pieces one after the other as one line.
  std::expected<void, std::string> write_pieces(std::span<const std::string_view> pieces);
  /// Refuses every later line (the session is over).
  void close();

 private:
  int fd_;
  std::mutex mutex_;
  bool closed_ = false;
};

}  // namespace platform::mcp
