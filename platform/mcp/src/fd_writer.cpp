#include "fd_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::mcp {

std::expected<void, std::string> FdLineWriter::write_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(std::string("transport closed"));
  buffer_.assign(line);
  buffer_.push_back('\n');
  const char* p = buffer_.data();
  std::size_t left = buffer_.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      closed_ = true;
      return std::unexpected(std::string("write failed: ") + std::strerror(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

void FdLineWriter::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

}  // namespace platform::mcp
