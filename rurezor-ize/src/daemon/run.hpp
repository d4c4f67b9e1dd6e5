#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace rurezor::daemon {

/// Runs the shared daemon on the health port until it ends (STOP, ctrl-c, idle
/// time-out, too many engine restarts). A start-up failure comes back as the
/// text printed after "Error: ".
std::expected<void, std::string> run_daemon(std::uint16_t port,
                                            std::optional<std::uint64_t> idle_timeout_secs);

}  // namespace rurezor::daemon
