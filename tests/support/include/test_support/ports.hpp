#pragma once
// Loopback ports for tests. A port number picked at random or a "well-known
// closed" one (port 1) is no promise: other tests on the machine, running as
// root, may bind it at any moment. A socket the test holds bound but never
// listening keeps its port from everyone else and refuses every connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

namespace test_support {

namespace detail {

// A TCP socket bound to 127.0.0.1:`port` (0: one the kernel picks), or -1.
inline int bound_loopback_socket(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The lowest port the kernel hands out to a socket bound to port 0 or to an
// outgoing connection.
inline std::uint16_t ephemeral_floor() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  if (in >> low && low > 2048 && low <= 65535) return static_cast<std::uint16_t>(low);
  return 32768;
}

}  // namespace detail

/// A loopback port that refuses connections for as long as the object lives.
class ClosedPort {
 public:
  ClosedPort() : fd_(detail::bound_loopback_socket(0)) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("could not reserve a loopback port");
    }
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  /// "127.0.0.1:<port>"
  [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

/// A loopback port free at the time of the call, for a program that must
/// bind it itself (prefer ClosedPort where nothing has to listen). It is
/// taken below the ephemeral range: a port the kernel chose for port 0 is
/// free only until the next outgoing connection of any process on the
/// machine, which may be given it before the program binds it.
inline std::uint16_t free_port() {
  const unsigned floor = detail::ephemeral_floor();
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<unsigned> in_range(1024, floor - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(in_range(pick));
    if (const int fd = detail::bound_loopback_socket(port); fd >= 0) {
      ::close(fd);
      return port;
    }
  }
  ClosedPort p;
  return p.port();
}

}  // namespace test_support
