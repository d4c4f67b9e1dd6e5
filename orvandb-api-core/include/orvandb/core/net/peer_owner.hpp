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

namespace orvandb::core::net {

/// The kernel's record of the socket at the other end of an accepted
/// connection: its owner and its inode.
struct PeerSocket {
  unsigned long uid = 0;
  unsigned long inode = 0;
};

/// The peer socket of a loopback TCP connection, from the kernel's table.
inline std::optional<PeerSocket> tcp_peer_socket(int fd) {
  sockaddr_in local{}, peer{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;
  if (local.sin_family != AF_INET || peer.sin_family != AF_INET) return std::nullopt;
  // The peer's socket is the row whose local end is the peer's address and
  // whose remote end is ours. The table prints the network-order address as
  // a native integer.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // heading
  while (std::getline(table, line)) {
    unsigned slot = 0, laddr = 0, lport = 0, raddr = 0, rport = 0, state = 0, timer = 0;
    unsigned long txq = 0, rxq = 0, when = 0, retransmits = 0, uid = 0, timeout = 0, inode = 0;
    const int n =
        std::sscanf(line.c_str(), " %u: %8X:%4X %8X:%4X %2X %lX:%lX %X:%lX %lX %lu %lu %lu", &slot,
                    &laddr, &lport, &raddr, &rport, &state, &txq, &rxq, &timer, &when, &retransmits,
                    &uid, &timeout, &inode);
    if (n < 12) continue;
    if (laddr == peer.sin_addr.s_addr && lport == ntohs(peer.sin_port) &&
        raddr == local.sin_addr.s_addr && rport == ntohs(local.sin_port)) {
      return PeerSocket{uid, n == 14 ? inode : 0};
    }
  }
  return std::nullopt;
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
    return cred.uid == ::geteuid() || cred.uid == 0;
  }
  auto peer = tcp_peer_socket(fd);
  return peer && (peer->uid == ::geteuid() || peer->uid == 0);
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

}  // namespace orvandb::core::net
