#include "daemon/stop_status.hpp"

#include <cstdio>

namespace rurezor::daemon {

int daemon_stop(std::optional<std::uint16_t>) {
  std::fputs("No daemon is currently running.\n", stderr);
  return 1;
}

int daemon_status() {
  std::fputs("No daemon is currently running.\n", stderr);
  return 1;
}

}  // namespace rurezor::daemon
