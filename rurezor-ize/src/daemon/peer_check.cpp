/*
 * Turns the platform layer's findings about who owns the other end of a connection, or a listening
 * port, into yes or no, and logs a warning for each server judged foreign.
 */
#include "daemon/peer_check.hpp"

#include <string>

#include "platform/log/log.hpp"
#include "platform/peer_owner.hpp"

namespace rurezor::daemon {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = platform::log::get("orvandb_mcp::daemon::peer");
  return log;
}

bool judged(std::uint16_t port, const std::optional<unsigned long>& uid) {
  // An owner that could not be determined counts as foreign: only a positive match passes.
  if (uid && platform::is_same_user(*uid)) return true;
  logger()->warn("server on port {} does not run as this user (owner uid {}); treated as absent",
                 port, uid ? std::to_string(*uid) : std::string("unknown"));
  return false;
}

}  // namespace

bool peer_is_same_user(int fd) {
  return platform::peer_is_same_user(fd);
}

bool server_is_same_user(int fd) {
  const auto owner = platform::server_owner(fd);
  if (owner.trusted()) return true;
  return judged(owner.port, owner.uid);
}

bool loopback_listener_is_foreign(std::uint16_t port) {
  for (unsigned long uid : platform::loopback_listener_owners(port)) {
    if (!judged(port, uid)) return true;
  }
  return false;
}

}  // namespace rurezor::daemon
