#include "fd_writer.hpp"

#include <limits.h>
#include <poll.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/wait_notice.hpp"

namespace platform::mcp {

namespace {

// A thread that serves a request while it still reads the session's input
// must not sit in a write the client is not reading yet: it gives its
// notice (passing reading on) before a write that may block, one longer
// than the pipe is sure to take at once or one to a full pipe.
void notice_if_write_may_block(int fd, std::size_t bytes) {
  if (!platform::WaitNotice::pending()) return;
  pollfd p{fd, POLLOUT, 0};
  if (bytes >= PIPE_BUF || ::poll(&p, 1, 0) != 1) platform::WaitNotice::about_to_wait();
}

}  // namespace

std::expected<void, std::string> FdLineWriter::write_line(std::string_view line) {
  const std::string_view pieces[] = {line};
  return write_pieces(pieces);
}

std::expected<void, std::string> FdLineWriter::write_pieces(
    std::span<const std::string_view> pieces) {
  // The pieces and the line's end go out together, none of them copied.
  static const char kEnd = '\n';
  std::vector<iovec> parts;
  parts.reserve(pieces.size() + 1);
  std::size_t bytes = 1;
  for (const auto piece : pieces) {
    parts.push_back({const_cast<char*>(piece.data()), piece.size()});
    bytes += piece.size();
  }
  parts.push_back({const_cast<char*>(&kEnd), 1});

  auto lock = platform::WaitNotice::lock(mutex_);
  notice_if_write_may_block(fd_, bytes);
  if (closed_) return std::unexpected(std::string("transport closed"));
  iovec* next = parts.data();
  std::size_t count = parts.size();
  while (count > 0) {
    ssize_t n = ::writev(fd_, next, static_cast<int>(std::min<std::size_t>(count, IOV_MAX)));
    if (n < 0) {
      if (errno == EINTR) continue;
      closed_ = true;
      return std::unexpected(std::string("write failed: ") + std::strerror(errno));
    }
    auto done = static_cast<std::size_t>(n);
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return {};
}

void FdLineWriter::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

}  // namespace platform::mcp
