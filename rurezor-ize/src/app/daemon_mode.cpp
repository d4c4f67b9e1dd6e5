/*
 * Settles the port, makes the state directory and the logs directory, opens the log and then runs
 * the daemon, returning the first failure as a `MainError`.
 */
#include <filesystem>

#include "app/async_main.hpp"
#include "app/log_filter.hpp"
#include "daemon/discovery.hpp"
#include "daemon/run.hpp"
#include "platform/log/log.hpp"

namespace rurezor::app {

std::expected<MainOutcome, MainError> run_daemon_mode(const cli::DaemonArgs& args) {
  // A port given on the command line wins over the base port from discovery.
  std::uint16_t port = args.port ? *args.port : daemon::discovery::daemon_port().base;
  auto state = daemon::discovery::state_dir();
  if (!state) return std::unexpected(MainError{state.error().debug()});
  if (auto made = daemon::discovery::create_state_dir(*state); !made) {
    return std::unexpected(MainError{made.error().debug()});
  }
  auto logs = daemon::discovery::create_logs_dir(*state);
  if (!logs) return std::unexpected(MainError{logs.error().debug()});
  // The guard is a local, so it lives until the daemon's run has ended.
  auto guard = platform::log::init(
      {.file = platform::log::LogFile{*logs, "orvandb-daemon.log"}, .source = log_filter_source()});
  auto ran = daemon::run_daemon(port, args.idle_timeout);
  if (!ran) return std::unexpected(MainError{ran.error()});
  return MainOutcome{0};
}

}  // namespace rurezor::app
