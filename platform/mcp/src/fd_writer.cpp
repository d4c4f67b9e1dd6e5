#include "fd_writer.hpp"

#include <limits.h>
#include <poll.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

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
  auto lock = platform::WaitNotice::lock(mutex_);
  notice_if_write_may_block(fd_, line.size() + 1);
  if (closed_) return std::unexpected(std::string("transport closed"));
  // The line and its end go out together, without copying a large line.
  static const char kEnd = '\n';
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {const_cast<char*>(&kEnd), 1}};
  iovec* next = parts;
  int count = 2;
  while (count > 0) {
    ssize_t n = ::writev(fd_, next, count);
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
