#pragma once

#include <cstdint>

namespace rurezor::daemon {

/// True when the process at the other end of an accepted loopback TCP
/// connection runs as this process's user (or as root). The health port is
/// reachable by every local user; only our own sessions may stop the daemon
/// or make it restart its engine.
bool peer_is_same_user(int connection_fd);

/// True when the server at the other end of the connection `fd` (to a
/// loopback port or a Unix socket) runs as this process's user (or as
/// root). Another local user can listen on a port ours left free and answer
/// as our daemon or engine would; such a server is logged (its port and
/// owner) and treated as absent, and is sent nothing.
bool server_is_same_user(int connection_fd);

/// True when a socket of another user listens on the loopback `port` now
/// (judged without connecting; false when nothing listens there).
bool loopback_listener_is_foreign(std::uint16_t port);

}  // namespace rurezor::daemon
