// The workspace engine's road to the shared daemon's engine server: finding
// the daemon or spawning it, the heartbeat that keeps it from its idle
// shut-down, and the report that its engine server refused a connection.
// When no daemon can be had, the engine's start falls back to an engine
// server of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace rurezor::engine::shared_daemon {

struct DaemonEndpoint {
  /// The daemon's engine endpoint, as `Connection::connect` accepts it.
  std::string orvand_endpoint;
  std::uint16_t health_port = 0;
};

/// Reuses or spawns the shared daemon; the failure text only goes to the debug log.
[[nodiscard]] std::expected<DaemonEndpoint, std::string> reuse_or_spawn_daemon();

/// Best effort: one HEARTBEAT line to the daemon's health port; outcome ignored.
void send_heartbeat(std::uint16_t health_port) noexcept;

/// Best effort: tells the daemon its engine server refused a connection.
void report_orvand_error() noexcept;

/// Whether a live daemon is known (used when an engine has neither mode).
[[nodiscard]] bool live_daemon_known() noexcept;

}  // namespace rurezor::engine::shared_daemon
