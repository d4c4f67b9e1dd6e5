#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace platform::mcp {

/// Reads newline-delimited lines from a descriptor. A line longer than the
/// limit is skipped up to its line feed and reported as oversized.
class LineReader {
 public:
  /// `stop_fd`, when not -1, ends the stream as soon as it is readable, even
  /// with input still unread.
  LineReader(int fd, std::size_t max_line_bytes, int stop_fd = -1)
      : fd_(fd), max_(max_line_bytes), stop_fd_(stop_fd) {}

  struct Line {
    std::string text;  ///< without the line feed and a trailing carriage return
    bool oversized = false;
  };
  /// The next line; none at the end of the stream (a last line without a line
  /// feed still counts) or on a read error. A line that the memory left
  /// cannot hold is skipped as an overlong one is.
  std::optional<Line> next();

  /// Whether what was already read holds more than `next()` has given (or
  /// the end of the stream was met): the next line may need no wait at all.
  [[nodiscard]] bool holds_unread() const noexcept { return eof_ || buffer_.size() > start_; }

  /// Whether the stream ended because the stop descriptor became readable.
  [[nodiscard]] bool stop_seen() const noexcept { return stop_seen_; }

 private:
  std::optional<Line> read_line();
  bool fill();
  bool stopped();

  int fd_;
  std::size_t max_;
  int stop_fd_;
  // Room the buffer keeps between lines; a longer line's is given back.
  static constexpr std::size_t kKeptRoom = std::size_t{1} << 20;
  std::string buffer_;
  std::size_t start_ = 0;
  bool eof_ = false;
  bool stop_seen_ = false;
  bool skipping_ = false;  // the line being read is dropped up to its line feed
};

}  // namespace platform::mcp
