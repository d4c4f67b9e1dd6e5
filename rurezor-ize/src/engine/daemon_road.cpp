/*
 * Daemon calls for a build that reaches none: the lookup returns an error text, reports do
 * nothing, liveness is false.
 */
#include "engine/daemon_road.hpp"

namespace rurezor::engine::daemon_road {

std::expected<DaemonEndpoint, std::string> find_daemon() {
  return std::unexpected(std::string("no daemon client in this build"));
}

void send_heartbeat(std::uint16_t) noexcept {}

void report_orvand_error() noexcept {}

bool live_daemon_known() noexcept {
  return false;
}

}  // namespace rurezor::engine::daemon_road
