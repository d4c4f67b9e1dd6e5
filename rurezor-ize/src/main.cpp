#include <malloc.h>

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

  // Query results are built and freed in large pieces, one after another. By
  // default the allocator hands such memory back to the system at once, and
  // the next result pays for the page faults again (four times slower for a
  // large result). Keeping up to 64 MiB of freed memory avoids that.
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);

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
