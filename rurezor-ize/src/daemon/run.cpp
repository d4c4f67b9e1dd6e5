#include "daemon/run.hpp"

namespace rurezor::daemon {

std::expected<void, std::string> run_daemon(std::uint16_t, std::optional<std::uint64_t>) {
  return std::unexpected(std::string("daemon mode is not available yet"));
}

}  // namespace rurezor::daemon
