#include "line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

namespace platform::mcp {

// Waits until the input or the stop descriptor is readable; true when the
// stop descriptor is (it wins over input that is ready as well).
bool LineReader::stopped() {
  if (stop_fd_ < 0) return false;
  pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;  // the read that follows reports the failure
    return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }
}

bool LineReader::fill() {
  if (eof_) return false;
  if (stopped()) {
    eof_ = true;
    stop_seen_ = true;
    return false;
  }
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<LineReader::Line> LineReader::next() {
  for (;;) {
    try {
      auto line = read_line();
      skipping_ = false;
      return line;
    } catch (const std::bad_alloc&) {
      // What is held of the line is let go; a line already whole is dropped,
      // else the rest of it is read past.
      const std::size_t nl = buffer_.find('\n', start_);
      if (nl != std::string::npos) {
        start_ = nl + 1;
        skipping_ = false;
        return Line{{}, true};
      }
      std::string().swap(buffer_);
      start_ = 0;
      skipping_ = true;
    }
  }
}

std::optional<LineReader::Line> LineReader::read_line() {
  bool oversized = std::exchange(skipping_, false);
  std::size_t scanned = start_;
  for (;;) {
    std::size_t nl = buffer_.find('\n', scanned);
    if (nl != std::string::npos) {
      Line line;
      line.oversized = oversized || (nl - start_) > max_;
      if (!line.oversized && start_ == 0 && nl + 1 == buffer_.size()) {
        // The buffer holds just this line: it becomes the line, not a copy.
        line.text = std::move(buffer_);
        line.text.resize(nl);
        buffer_ = std::string();
        start_ = 0;
      } else {
        if (!line.oversized) line.text.assign(buffer_, start_, nl - start_);
        start_ = nl + 1;
        // The room a long line took is given back once it is out.
        if (buffer_.capacity() > kKeptRoom && buffer_.size() - start_ < kKeptRoom) {
          buffer_ = buffer_.substr(start_);
          start_ = 0;
        }
      }
      if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
      return line;
    }
    if (buffer_.size() - start_ > max_) {
      // Drop what we have of an overlong line; keep reading to its end.
      oversized = true;
      buffer_.clear();
      start_ = 0;
    }
    // Should the next read not fit, the line is dropped from here on.
    skipping_ = oversized;
    scanned = buffer_.size();
    std::size_t before = start_;
    if (!fill()) {
      if (buffer_.size() > start_ || oversized) {
        Line line;
        line.oversized = oversized;
        if (!oversized) line.text.assign(buffer_, start_, std::string::npos);
        buffer_.clear();
        start_ = 0;
        if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
        return line;
      }
      return std::nullopt;
    }
    // fill() moved the unread bytes to the front of the buffer
    scanned -= before;
  }
}

}  // namespace platform::mcp
