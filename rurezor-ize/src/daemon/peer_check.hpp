#pragma once

namespace rurezor::daemon {

/// True when the process at the other end of an accepted loopback TCP
/// connection runs as this process's user (or as root). The health port is
/// reachable by every local user; only our own sessions may stop the daemon
/// or make it restart its engine.
bool peer_is_same_user(int connection_fd);

}  // namespace rurezor::daemon
