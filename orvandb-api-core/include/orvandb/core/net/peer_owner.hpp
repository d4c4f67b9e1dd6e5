#pragma once
// Who is at the other end of an accepted local connection. Every local user
// can connect to a loopback port; a server that acts with its owner's rights
// (the engine, the daemon's health port) serves only its owner's processes.
// For TCP the kernel's socket table names the owner of the connecting
// socket; for a Unix socket the kernel passes the peer's credentials.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace orvandb::core::net {

/// True when the peer of the accepted connection `fd` runs as this
/// process's effective user or as root. False when it runs as anyone else
/// or when its owner cannot be told (refused rather than guessed).
inline bool peer_is_same_user(int fd) {
  sockaddr_storage local_any{}, peer_any{};
  socklen_t len = sizeof local_any;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local_any), &len) != 0) return false;
  if (local_any.ss_family == AF_UNIX) {
    ucred cred{};
    socklen_t clen = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0) return false;
    return cred.uid == ::geteuid() || cred.uid == 0;
  }
  len = sizeof peer_any;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer_any), &len) != 0) return false;
  if (local_any.ss_family != AF_INET || peer_any.ss_family != AF_INET) return false;
  const auto& local = reinterpret_cast<const sockaddr_in&>(local_any);
  const auto& peer = reinterpret_cast<const sockaddr_in&>(peer_any);

  // The peer's socket is the row whose local end is the peer's address and
  // whose remote end is ours; its uid column names its owner. The table
  // prints the network-order address as a native integer.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // heading
  while (std::getline(table, line)) {
    unsigned slot = 0, laddr = 0, lport = 0, raddr = 0, rport = 0, state = 0, timer = 0;
    unsigned long txq = 0, rxq = 0, when = 0, retransmits = 0, uid = 0;
    const int n =
        std::sscanf(line.c_str(), " %u: %8X:%4X %8X:%4X %2X %lX:%lX %X:%lX %lX %lu", &slot, &laddr,
                    &lport, &raddr, &rport, &state, &txq, &rxq, &timer, &when, &retransmits, &uid);
    if (n != 12) continue;
    if (laddr == peer.sin_addr.s_addr && lport == ntohs(peer.sin_port) &&
        raddr == local.sin_addr.s_addr && rport == ntohs(local.sin_port)) {
      return uid == ::geteuid() || uid == 0;
    }
  }
  return false;
}

}  // namespace orvandb::core::net
