#pragma once

#include <cstdint>
#include <optional>

namespace rurezor::daemon {

/// `daemon stop`: asks the daemon (on `port`, else the one found) to end.
/// Answers the exit status: 0 after a reply, else 1.
int daemon_stop(std::optional<std::uint16_t> port);

/// `daemon status`: prints the live daemon's record. 0 when one was found, else 1.
int daemon_status();

}  // namespace rurezor::daemon
