#include "engine/shared_daemon.hpp"

#include <chrono>

#include "daemon/discovery.hpp"
#include "daemon/health.hpp"
#include "daemon/spawn.hpp"

namespace rurezor::engine::shared_daemon {

std::expected<DaemonEndpoint, std::string> find_daemon() {
  const auto range = daemon::discovery::daemon_port();
  auto info = daemon::spawn::ensure_daemon(range.base, range.count);
  if (!info) return std::unexpected(info.error().display());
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
