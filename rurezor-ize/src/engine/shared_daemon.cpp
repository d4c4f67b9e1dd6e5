#include "engine/shared_daemon.hpp"

#include <chrono>
#include <optional>
#include <string_view>

#include "daemon/discovery.hpp"
#include "daemon/engine_probe.hpp"
#include "daemon/health.hpp"
#include "daemon/peer_check.hpp"
#include "daemon/spawn.hpp"

namespace rurezor::engine::shared_daemon {

std::expected<DaemonEndpoint, std::string> reuse_or_spawn_daemon() {
  const auto range = daemon::discovery::daemon_port();
  auto info = daemon::spawn::ensure_daemon(range.base, range.count);
  if (!info) return std::unexpected(info.error().display());
  // The engine endpoint a daemon names is judged too: another user may hold
  // the port after our engine left it. The connection itself is judged again
  // once made, before anything is sent.
  if (auto port = daemon::endpoint_port(info->orvand_endpoint);
      port && daemon::loopback_listener_is_foreign(*port)) {
    return std::unexpected("the daemon's engine port is held by another user");
  }
  return DaemonEndpoint{info->orvand_endpoint, info->health_port};
}

void send_heartbeat(std::uint16_t health_port) noexcept {
  try {
    (void)daemon::health::send_health_command(health_port, daemon::health::kHeartbeat,
                                              std::chrono::seconds(2), std::chrono::seconds(5));
  } catch (...) {
    // A heartbeat is best effort and never logged.
  }
}

void report_orvand_error() noexcept {
  daemon::health::report_orvand_error_to_daemon();
}

bool live_daemon_known() noexcept {
  try {
    return daemon::discovery::read_live_daemon().has_value();
  } catch (...) {
    return false;
  }
}

}  // namespace rurezor::engine::shared_daemon
