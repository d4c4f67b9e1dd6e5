#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include "app/async_main.hpp"
#include "app/runtime.hpp"
#include "cli/cli.hpp"

int main(int argc, char** argv) {
  // A write to a closed pipe or socket must come back as an error value, not
  // end the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Help, version and usage errors end the process inside the parser, before
  // any runtime exists.
  auto cli = rurezor::cli::Cli::parse(argc, argv);

  std::optional<std::expected<rurezor::app::MainOutcome, rurezor::app::MainError>> outcome;
  {
    auto runtime = rurezor::app::Runtime::build();
    if (!runtime) {
      std::fprintf(stderr, "Failed building the Runtime: %s\n", runtime.error().c_str());
      return 101;
    }
    outcome = rurezor::app::async_main(**runtime, cli);
  }
  // The runtime is gone (and with it every log writer): report and leave.
  int status = 0;
  if (!*outcome) {
    std::string line = "Error: " + outcome->error().debug + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    status = 1;
  } else {
    status = (*outcome)->exit_status;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
