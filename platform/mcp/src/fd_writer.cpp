#include "fd_writer.hpp"

#include <sys/uio.h>

#include <cerrno>
#include <cstring>

namespace platform::mcp {

std::expected<void, std::string> FdLineWriter::write_line(std::string_view line) {
  std::lock_guard lock(mutex_);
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
