#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "app/async_main.hpp"
#include "app/log_filter.hpp"
#include "app/startup_paths.hpp"
#include "engine/private_dir.hpp"
#include "paths/leftover_folders.hpp"
#include "paths/session_log_dir.hpp"
#include "platform/log/log.hpp"
#include "platform/mcp/stop_signals.hpp"
#include "server/server.hpp"
#include "server/workspace_engine.hpp"

namespace rurezor::app {
namespace {

[[noreturn]] void refuse_options(const char* message) {
  std::fprintf(stderr, "error: %s\n", message);
  std::fflush(stderr);
  std::exit(2);
}

}  // namespace

std::expected<MainOutcome, MainError> run_client(Runtime& runtime, const cli::Cli& cli) {
  if (cli.ephemeral_only && (cli.persistent_db || cli.workspace)) {
    refuse_options("--ephemeral-only is incompatible with --persistent-db / --workspace");
  }
  if (cli.persistent_db && cli.workspace) {
    refuse_options(
        "Both --persistent-db and --workspace were supplied. --workspace is a deprecated alias; "
        "pass only --persistent-db.");
  }
  std::optional<std::string> explicit_path = cli.persistent_db;
  if (cli.workspace) {
    std::fputs(
        "warning: --workspace is deprecated; use --persistent-db instead. The old flag will be "
        "removed in a future release.\n",
        stderr);
    explicit_path = cli.workspace;
  }

  std::optional<std::string> persistent_text;
  if (!cli.ephemeral_only) {
    if (auto path = resolve_persistent_db_path(explicit_path)) persistent_text = path_text(*path);
  }

  std::optional<std::filesystem::path> persistent_path;
  if (persistent_text) persistent_path = std::filesystem::path(*persistent_text);
  // Made once, here: the log opens in it and every engine start of the
  // session is handed it. In the shared temporary folder it is made
  // exclusively and closed to others.
  auto log_ready = paths::session_log_dir(persistent_path);
  const std::filesystem::path log_dir = log_ready ? *log_ready : paths::log_dir(persistent_path);
  // Made before the log: at a clean end an ephemeral session's log folder
  // goes once the log in it is closed.
  std::optional<engine::PrivateDir> log_folder_at_end;
  std::optional<platform::log::LogFile> file;
  if (log_ready) {
    file = platform::log::LogFile{log_dir, "rurezor-ize.log"};
  } else {
    std::string warning = fmt::format(
        "warning: failed to create log directory {}: {} — client logs will go to "
        "stderr only\n",
        path_text(log_dir), log_ready.error());
    std::fwrite(warning.data(), 1, warning.size(), stderr);
  }
  auto guard = platform::log::init({.file = file, .source = log_filter_source()});

  platform::log::get("orvandb_mcp")
      ->info(
          "rurezor-ize starting log_dir={:?} persistent_db={:?} read_only={} ephemeral_only={} "
          "no_daemon={}",
          path_text(log_dir), persistent_text.value_or("<ephemeral-only>"), cli.read_only,
          cli.ephemeral_only, cli.no_daemon);

  paths::sweep_ended_session_folders();

  // From here on a stop signal ends the session as the end of its input
  // does, even one that comes while the engine is still starting.
  const auto stop_fd = platform::mcp::stop_on_signals();
  if (!stop_fd)
    platform::log::get("orvandb_mcp")
        ->warn("stop signals cannot be caught err={:?}: they end the session at once",
               stop_fd.error());

  // The session's record with the real workspace: engines started through
  // the engine's own start, the attachment registry and the saved-query store.
  auto services = server::workspace_services(persistent_text, log_ready);
  auto server = server::OrvanDbServer::make_with(
      persistent_text, {.read_only = cli.read_only, .no_daemon = cli.no_daemon},
      std::move(services));

  // The engine starts before the first message is read: `initialize` is not
  // answered until the start has succeeded or failed.
  auto warmed = runtime.spawn_blocking([s = std::move(server)]() mutable {
    server::eager_engine_init(s);
    return std::move(s);
  });
  std::optional<server::OrvanDbServer> ready;
  try {
    ready.emplace(warmed.get());
  } catch (const std::exception& e) {
    return std::unexpected(MainError{fmt::format("eager engine start task failed: {}", e.what())});
  } catch (...) {
    return std::unexpected(MainError{"eager engine start task failed"});
  }

  auto served = server::serve_stdio(std::move(*ready));
  if (const int sig = platform::mcp::received_stop_signal(); sig != 0)
    platform::log::get("orvandb_mcp")
        ->info("session ended by signal {} ({})", sig, ::sigabbrev_np(sig));
  if (!served) return std::unexpected(MainError{served.error()});
  if (!persistent_path && log_ready) log_folder_at_end.emplace(*log_ready);
  return MainOutcome{0};
}

}  // namespace rurezor::app
