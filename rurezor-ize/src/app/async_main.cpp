#include "app/async_main.hpp"

#include "daemon/stop_status.hpp"

namespace rurezor::app {

std::expected<MainOutcome, MainError> async_main(Runtime& runtime, const cli::Cli& cli) {
  if (!cli.command) return run_client(runtime, cli);
  const cli::DaemonArgs& args = *cli.command;
  // The one-shot commands run without any logging set-up; the top-level
  // options are accepted on their command lines but mean nothing to them.
  if (args.action == cli::DaemonAction::Stop) return MainOutcome{daemon::daemon_stop(args.port)};
  if (args.action == cli::DaemonAction::Status) return MainOutcome{daemon::daemon_status()};
  return run_daemon_mode(args);
}

}  // namespace rurezor::app
