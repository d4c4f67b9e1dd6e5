/*
 * Puts time limits on loopback TCP by pairing poll with a steady-clock deadline. A caller connects
 * first, then passes the descriptor to the write and read functions, which borrow it and never
 * close it. Connecting and reading are bounded in time, writing is not.
 */
#include "daemon/tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace rurezor::daemon::tcp {
namespace {

// Clamped at 0 because poll takes a negative time-out as an endless wait. With 0 it still reports
// a descriptor that is ready already.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

std::expected<UniqueFd, IoError> connect_loopback(std::uint16_t port, Millis timeout) {
  // Non-blocking only while connecting, so that poll can bound the wait; the flag is cleared
  // before the descriptor is returned.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return std::unexpected(IoError::from_errno(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(IoError::from_errno(errno));
    // Fixed once, before the loop, so that repeated interruptions cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      pollfd p{fd.get(), POLLOUT, 0};
      int r = ::poll(&p, 1, remaining_ms(deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(IoError::from_errno(errno));
      if (r == 0) return std::unexpected(IoError::timed_out("connection timed out"));
      break;
    }
    // Writability only says that the attempt has ended; SO_ERROR says how, for instance with
    // ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      return std::unexpected(IoError::from_errno(errno));
    }
    if (err != 0) return std::unexpected(IoError::from_errno(err));
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return fd;
}

std::expected<void, IoError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    if (n == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
    // send may accept only part of the data; the rest goes out in the next round.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::string, IoError> read_line(int fd, Millis timeout, std::size_t max_bytes) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  char buf[8192];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(IoError::from_errno(errno));
    if (r == 0) return std::unexpected(IoError::timed_out("read timed out"));
    // Peek first so that bytes after the line feed stay unread.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    // The peer has closed: what came so far is returned, without a line feed.
    if (n == 0) return line;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    auto lf = chunk.find('\n');
    // For "ok\nrest" the line feed is at 2, so 3 bytes are taken and "rest" stays in the socket.
    std::size_t take = lf == std::string_view::npos ? chunk.size() : lf + 1;
    ssize_t got = ::recv(fd, buf, take, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(IoError::from_errno(errno));
    line.append(buf, static_cast<std::size_t>(got));
    if (line.size() > max_bytes) return std::unexpected(IoError::other("reply line too long"));
    if (lf != std::string_view::npos && static_cast<std::size_t>(got) == take) return line;
  }
}

}  // namespace rurezor::daemon::tcp
