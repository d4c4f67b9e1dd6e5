/*
 * Opens the TCP and Unix domain sockets that connections run on, and sets their options. Both
 * connect functions report failures as text; open_pipe adds whether the listener was merely busy,
 * so that a caller can tell that from other failures. refuse_foreign_server works on a socket that
 * is already connected and asks the platform layer who owns the other end.
 */
#include "socket.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core_log.hpp"
#include "orvandb/core/client/endpoint.hpp"
#include "platform/peer_owner.hpp"

namespace orvandb::core::detail {

std::expected<UniqueFd, std::string> connect_tcp_socket(const std::string& host,
                                                        std::uint16_t port) {
  addrinfo hints{};
  // Accepts IPv4 and IPv6 results alike; the loop below tries them in the order getaddrinfo gives.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return std::unexpected(std::string(::gai_strerror(rc)));
  // Returned as it stands only if the list is empty, as each failed address overwrites it.
  std::string last = "could not resolve to any addresses";
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    // An address family this machine does not support must not stop the search, so the next
    // address is tried.
    if (!fd.valid()) {
      last = std::strerror(errno);
      continue;
    }
    int r;
    do {
      r = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    } while (r != 0 && errno == EINTR);
    if (r == 0) {
      ::freeaddrinfo(list);
      return fd;
    }
    last = fmt::format("{} (os error {})", std::strerror(errno), errno);
  }
  ::freeaddrinfo(list);
  return std::unexpected(last);
}

// Turns off Nagle's algorithm, so small requests are sent at once instead of waiting for earlier
// data to be acknowledged.
void set_no_delay(int fd) {
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void tune_query_socket(int fd) {
  set_no_delay(fd);
  int size = 4 * 1024 * 1024;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int idle = 60;
  int interval = 10;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

std::optional<std::string> refuse_foreign_server(int fd, bool own_user_only,
                                                 std::string_view shown) {
  if (!own_user_only) return std::nullopt;
  const auto owner = platform::server_owner(fd);
  if (owner.trusted()) return std::nullopt;
  // The owner's uid may not be known; the refusal still stands, with "unknown" in its place.
  const std::string uid = owner.uid ? std::to_string(*owner.uid) : std::string("unknown");
  log().warn("server-not-own-user addr={:?} port={} owner_uid={}", shown, owner.port, uid);
  return fmt::format("the server at {} does not run as this user (its owner: uid {})", shown, uid);
}

PipeResult open_pipe(std::string_view host, std::string_view name) {
  auto path = endpoint::pipe_socket_path(host, name);
  if (!path) return std::unexpected(std::pair{PipeOpen::Failed, path.error().message});
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = path->string();
  // The terminating NUL must fit too: with Linux's 108-byte sun_path, a path of 107 bytes is
  // accepted and one of 108 refused.
  if (p.size() >= sizeof addr.sun_path) {
    return std::unexpected(std::pair{PipeOpen::Failed, std::string("pipe path is too long")});
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid())
    return std::unexpected(std::pair{PipeOpen::Failed, std::string(std::strerror(errno))});
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return fd;
  // Saved at once, since building the message could change errno.
  int err = errno;
  // A full listen backlog is the local form of "all pipe instances are busy".
  PipeOpen kind = err == EAGAIN ? PipeOpen::Busy : PipeOpen::Failed;
  return std::unexpected(std::pair{kind, fmt::format("{} (os error {})", std::strerror(err), err)});
}

}  // namespace orvandb::core::detail
