#pragma once

// Two connected local stream sockets for the wire suites: ours is read or
// written by the code under test, the peer plays the other side.

#include <sys/socket.h>

#include <stdexcept>

#include "wire/unique_fd.hpp"

namespace orvand::wire::testing {

struct SocketPair {
  UniqueFd ours;
  UniqueFd peer;
};

inline SocketPair socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::runtime_error("socketpair");
  return SocketPair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace orvand::wire::testing
