#pragma once
// Who is at the other end of an accepted local connection. Every local user
// can connect to a loopback port; a server that acts with its owner's rights
// (the engine, the daemon's health port) serves only its owner's processes.
// For TCP the kernel's socket table names the owner of the connecting
// socket; for a Unix socket the kernel passes the peer's credentials.
// Both also tell which process holds the other end.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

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
