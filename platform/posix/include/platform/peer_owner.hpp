#pragma once
// Who is at the other end of an accepted local connection. Every local user
// can connect to a loopback port; a server that acts with its owner's rights
// (the engine, the daemon's health port) serves only its owner's processes.
// For TCP the kernel's socket table names the owner of the connecting
// socket; for a Unix socket the kernel passes the peer's credentials.
// Both also tell which process holds the other end.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform {

/// The kernel's record of the socket at the other end of an accepted
/// connection: its owner and its inode.
struct PeerSocket {
  unsigned long uid = 0;
  unsigned long inode = 0;
};

/// The socket whose local end is `peer` and whose remote end is `local`,
/// from the kernel's tables: the other end of a loopback TCP connection that
/// `local` accepted. The tables print a network-order address as a native
/// integer. A client may connect from a dual-stack IPv6 socket, which the
/// kernel lists in the IPv6 table under the IPv4-mapped form of its address.
inline std::optional<PeerSocket> tcp_socket_between(const sockaddr_in& peer,
                                                    const sockaddr_in& local) {
  if (local.sin_family != AF_INET || peer.sin_family != AF_INET) return std::nullopt;
  const auto matches = [&](unsigned laddr, unsigned lport, unsigned raddr, unsigned rport) {
    return laddr == peer.sin_addr.s_addr && lport == ntohs(peer.sin_port) &&
           raddr == local.sin_addr.s_addr && rport == ntohs(local.sin_port);
  };
  std::string line;
  {
    std::ifstream table("/proc/net/tcp");
    std::getline(table, line);  // heading
    while (std::getline(table, line)) {
      unsigned slot = 0, laddr = 0, lport = 0, raddr = 0, rport = 0, state = 0, timer = 0;
      unsigned long txq = 0, rxq = 0, when = 0, retransmits = 0, uid = 0, timeout = 0, inode = 0;
      const int n =
          std::sscanf(line.c_str(), " %u: %8X:%4X %8X:%4X %2X %lX:%lX %X:%lX %lX %lu %lu %lu",
                      &slot, &laddr, &lport, &raddr, &rport, &state, &txq, &rxq, &timer, &when,
                      &retransmits, &uid, &timeout, &inode);
      if (n < 12) continue;
      if (matches(laddr, lport, raddr, rport)) return PeerSocket{uid, n == 14 ? inode : 0};
    }
  }
  // "::ffff:a.b.c.d" as the IPv6 table prints it: three native words, then
  // the IPv4 address.
  constexpr std::string_view kMapped = "0000000000000000FFFF0000";
  const auto mapped = [&](const char* text, unsigned& addr) {
    const std::string_view t(text);
    if (t.size() != 32 || !t.starts_with(kMapped)) return false;
    return std::sscanf(text + kMapped.size(), "%8X", &addr) == 1;
  };
  std::ifstream table6("/proc/net/tcp6");
  std::getline(table6, line);  // heading
  while (std::getline(table6, line)) {
    unsigned slot = 0, lport = 0, rport = 0, state = 0, timer = 0;
    char laddr6[33] = {}, raddr6[33] = {};
    unsigned long txq = 0, rxq = 0, when = 0, retransmits = 0, uid = 0, timeout = 0, inode = 0;
    const int n = std::sscanf(line.c_str(),
                              " %u: %32[0-9A-Fa-f]:%4X %32[0-9A-Fa-f]:%4X %2X %lX:%lX %X:%lX %lX "
                              "%lu %lu %lu",
                              &slot, laddr6, &lport, raddr6, &rport, &state, &txq, &rxq, &timer,
                              &when, &retransmits, &uid, &timeout, &inode);
    if (n < 12) continue;
    unsigned laddr = 0, raddr = 0;
    if (!mapped(laddr6, laddr) || !mapped(raddr6, raddr)) continue;
    if (matches(laddr, lport, raddr, rport)) return PeerSocket{uid, n == 14 ? inode : 0};
  }
  return std::nullopt;
}

/// The peer socket of a loopback TCP connection, from the kernel's table.
inline std::optional<PeerSocket> tcp_peer_socket(int fd) {
  sockaddr_in local{}, peer{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;
  return tcp_socket_between(peer, local);
}

/// True when `uid` is this process's effective user or root.
inline bool is_same_user(unsigned long uid) {
  return uid == ::geteuid() || uid == 0;
}

inline bool is_unix_socket(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
         local.ss_family == AF_UNIX;
}

/// True when the peer of the accepted connection `fd` runs as this
/// process's effective user or as root. False when it runs as anyone else
/// or when its owner cannot be told (refused rather than guessed).
inline bool peer_is_same_user(int fd) {
  if (is_unix_socket(fd)) {
    ucred cred{};
    socklen_t clen = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0) return false;
    return is_same_user(cred.uid);
  }
  auto peer = tcp_peer_socket(fd);
  return peer && is_same_user(peer->uid);
}

/// The owners of the sockets of one of the kernel's TCP tables (the text of
/// /proc/net/tcp or /proc/net/tcp6) that listen on `port` at an address a
/// loopback connection can reach: a loopback address or the wildcard. The
/// tables print each 32-bit word of an address as a native integer.
inline std::vector<unsigned long> loopback_listener_owners(std::string_view table,
                                                           std::uint16_t port) {
  constexpr unsigned kListen = 0x0A;
  const auto word = [](std::string_view hex, std::size_t i) {
    unsigned w = 0;
    std::sscanf(std::string(hex.substr(i * 8, 8)).c_str(), "%8X", &w);
    return ntohl(w);  // the address bytes in reading order
  };
  const auto v4_reachable = [](std::uint32_t a) { return a == 0 || (a >> 24) == 127; };
  const auto reachable = [&](std::string_view hex) {
    if (hex.size() == 8) return v4_reachable(word(hex, 0));
    if (hex.size() != 32) return false;
    const std::uint32_t w0 = word(hex, 0), w1 = word(hex, 1), w2 = word(hex, 2), w3 = word(hex, 3);
    if (w0 != 0 || w1 != 0) return false;
    if (w2 == 0) return w3 == 0 || w3 == 1;       // "::" or "::1"
    return w2 == 0x0000FFFF && v4_reachable(w3);  // "::ffff:a.b.c.d"
  };
  std::vector<unsigned long> owners;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // heading
  while (std::getline(lines, line)) {
    unsigned slot = 0, lport = 0, rport = 0, state = 0, timer = 0;
    char laddr[33] = {}, raddr[33] = {};
    unsigned long txq = 0, rxq = 0, when = 0, retransmits = 0, uid = 0;
    const int n = std::sscanf(
        line.c_str(), " %u: %32[0-9A-Fa-f]:%4X %32[0-9A-Fa-f]:%4X %2X %lX:%lX %X:%lX %lX %lu",
        &slot, laddr, &lport, raddr, &rport, &state, &txq, &rxq, &timer, &when, &retransmits, &uid);
    if (n < 12 || state != kListen || lport != port || !reachable(laddr)) continue;
    owners.push_back(uid);
  }
  return owners;
}

/// The owners of every socket listening on `port` for loopback connections,
/// by the kernel's IPv4 and IPv6 tables.
inline std::vector<unsigned long> loopback_listener_owners(std::uint16_t port) {
  std::vector<unsigned long> owners;
  for (const char* name : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(name);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    for (unsigned long uid : loopback_listener_owners(text.str(), port)) owners.push_back(uid);
  }
  return owners;
}

/// The owner of the socket listening on `port` for loopback connections;
/// nullopt when none is listed or when listeners of different owners share
/// the port.
inline std::optional<unsigned long> loopback_listener_owner(std::uint16_t port) {
  const auto owners = loopback_listener_owners(port);
  if (owners.empty()) return std::nullopt;
  for (unsigned long uid : owners) {
    if (uid != owners.front()) return std::nullopt;
  }
  return owners.front();
}

/// Who serves a connection this process opened.
struct ServerOwner {
  bool local = false;                ///< a Unix socket or a loopback TCP peer
  std::optional<unsigned long> uid;  ///< its owner, when the kernel tells
  std::uint16_t port = 0;            ///< the TCP port reached (0 for a Unix socket)

  /// True when the server is remote (no local user can pose as it) or runs
  /// as this process's user or root.
  [[nodiscard]] bool trusted() const { return !local || (uid && is_same_user(*uid)); }
};

/// The owner of the server end of the connected socket `fd`: the peer's
/// credentials for a Unix socket, the owner of the listener on the port
/// reached for a loopback TCP connection. A connection is checked after it
/// is made and before anything is sent, so the listener judged is the one
/// that took it.
inline ServerOwner server_owner(int fd) {
  ServerOwner owner;
  if (is_unix_socket(fd)) {
    owner.local = true;
    ucred cred{};
    socklen_t clen = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) == 0) owner.uid = cred.uid;
    return owner;
  }
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    owner.local = true;  // not told: judged as an unknown local peer
    return owner;
  }
  if (peer.ss_family == AF_INET) {
    sockaddr_in in4{};
    std::memcpy(&in4, &peer, sizeof in4);
    owner.local = (ntohl(in4.sin_addr.s_addr) >> 24) == 127;
    owner.port = ntohs(in4.sin_port);
  } else if (peer.ss_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &peer, sizeof in6);
    const auto* a = &in6.sin6_addr;
    owner.local = IN6_IS_ADDR_LOOPBACK(a) || (IN6_IS_ADDR_V4MAPPED(a) && a->s6_addr[12] == 127);
    owner.port = ntohs(in6.sin6_port);
  } else {
    owner.local = true;
    return owner;
  }
  if (owner.local) owner.uid = loopback_listener_owner(owner.port);
  return owner;
}

/// The process at the other end of an accepted local connection, or 0 when
/// it cannot be told. For TCP it is the process holding the peer socket
/// (the first one found when several share it).
inline pid_t peer_process(int fd) {
  if (is_unix_socket(fd)) {
    ucred cred{};
    socklen_t clen = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) == 0 ? cred.pid : 0;
  }
  auto peer = tcp_peer_socket(fd);
  if (!peer || peer->inode == 0) return 0;
  const std::string wanted = "socket:[" + std::to_string(peer->inode) + "]";
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (const auto& link : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(link.path(), link_ec).string() == wanted)
        return static_cast<pid_t>(std::stol(name));
    }
  }
  return 0;
}

}  // namespace platform
