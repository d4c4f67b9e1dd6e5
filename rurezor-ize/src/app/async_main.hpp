#pragma once

#include <expected>
#include <string>

#include "app/runtime.hpp"
#include "cli/cli.hpp"

namespace rurezor::app {

/// The failure of the main routine; `debug` is printed after "Error: ".
struct MainError {
  std::string debug;
};

/// What the main routine ends with: success, an error, or an exit status that a
/// one-shot command chose itself.
struct MainOutcome {
  int exit_status = 0;
};

/// The main routine: chooses client mode, daemon mode or a daemon command
/// from the parsed command line.
std::expected<MainOutcome, MainError> async_main(Runtime& runtime, const cli::Cli& cli);

/// Client mode: one MCP session on standard input and output.
std::expected<MainOutcome, MainError> run_client(Runtime& runtime, const cli::Cli& cli);

/// Daemon mode: port, state directory and logging, then the daemon itself.
std::expected<MainOutcome, MainError> run_daemon_mode(const cli::DaemonArgs& args);

}  // namespace rurezor::app
