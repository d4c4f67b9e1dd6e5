#include "daemon/peer_check.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace rurezor::daemon {
namespace {

struct Endpoint {
  std::uint32_t raw_addr;  // as stored in sin_addr, which the kernel table prints in hex
  std::uint16_t port;      // host order
};

bool parse_endpoint(const std::string& text, Endpoint& out) {
  unsigned addr = 0, port = 0;
  if (std::sscanf(text.c_str(), "%8X:%4X", &addr, &port) != 2) return false;
  out = Endpoint{static_cast<std::uint32_t>(addr), static_cast<std::uint16_t>(port)};
  return true;
}

}  // namespace

bool peer_is_same_user(int fd) {
  sockaddr_in local{}, peer{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  if (local.sin_family != AF_INET || peer.sin_family != AF_INET) return false;

  // The peer's socket is the row whose local end is the peer's address and
  // whose remote end is ours; its uid column names its owner.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // heading
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string slot, local_text, remote_text, state, queues, timer, retransmits;
    unsigned long uid = 0;
    if (!(row >> slot >> local_text >> remote_text >> state >> queues >> timer >> retransmits >>
          uid)) {
      continue;
    }
    Endpoint l{}, r{};
    if (!parse_endpoint(local_text, l) || !parse_endpoint(remote_text, r)) continue;
    if (l.raw_addr == peer.sin_addr.s_addr && l.port == ntohs(peer.sin_port) &&
        r.raw_addr == local.sin_addr.s_addr && r.port == ntohs(local.sin_port)) {
      return uid == ::geteuid() || uid == 0;
    }
  }
  return false;
}

}  // namespace rurezor::daemon
