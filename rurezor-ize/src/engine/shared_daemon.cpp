#include "engine/shared_daemon.hpp"

#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>

#include "daemon/discovery.hpp"
#include "daemon/health.hpp"
#include "daemon/peer_check.hpp"
#include "daemon/spawn.hpp"

namespace rurezor::engine::shared_daemon {
namespace {

// The port of a "host:port" or "[v6]:port" endpoint; nullopt for any other form.
std::optional<std::uint16_t> tcp_port_of(std::string_view endpoint) {
  if (endpoint.find("://") != std::string_view::npos) return std::nullopt;
  const auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto digits = endpoint.substr(colon + 1);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0) return std::nullopt;
  return port;
}

}  // namespace

std::expected<DaemonEndpoint, std::string> find_daemon() {
  const auto range = daemon::discovery::daemon_port();
  auto info = daemon::spawn::ensure_daemon(range.base, range.count);
  if (!info) return std::unexpected(info.error().display());
  // The engine endpoint a daemon names is judged too: another user may hold
  // the port after our engine left it. The connection itself is judged again
  // once made, before anything is sent.
  if (auto port = tcp_port_of(info->orvand_endpoint);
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
