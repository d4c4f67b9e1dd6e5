// The engine server stand-in: `orvand run <switches>`.

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "main/handshake.hpp"
#include "main/run_options.hpp"
#include "main/shutdown.hpp"
#include "process/log.hpp"
#include "shim/namespace_router.hpp"

namespace {

using namespace orvand;

// Logs the error and hands back 1, so a failing step in `main` can log and leave in a single
// return.
int startup_failed(const std::string& error) {
  process::log_error("startup-failed", {{"error", error}});
  return 1;
}

}  // namespace

// The steps run from what others depend on to what depends on them: engine, router, listeners,
// then the handshake. The descriptor goes out last because the program receiving it may connect at
// once, and by then each listener's start has succeeded.
int main(int argc, char** argv) {
  // Everything the engine creates (its log, databases, write-ahead logs,
  // spill files, exports) is its owner's alone.
  ::umask(077);
  // Installed before anything is opened, so a SIGTERM during startup leaves a byte in the pipe,
  // which `wait_for_stop` finds on its first poll.
  run::install_signals();
  std::vector<std::string> args(argv, argv + argc);
  auto cl = process::CommandLine::parse(args);
  if (!cl) {
    std::fputs(cl.error().c_str(), stderr);
    return 2;
  }
  // The inner call opens the log before the switches are judged, which is why a refused switch can
  // still be logged below.
  auto options = run::read_options(*cl, run::open_log(*cl));
  if (!options) {
    if (!options.error().stderr_text.empty())
      std::fputs(options.error().stderr_text.c_str(), stderr);
    process::log_error("startup-failed", {{"error", options.error().log_error}});
    return options.error().exit_code;
  }
  const run::RunOptions& o = *options;

  run::Running running;
  running.temp_directory = o.engine.temp_directory;
  auto engine = engine::Engine::open(o.engine);
  if (!engine) return startup_failed(engine.error());
  running.engine = std::move(*engine);
  auto router = shim::make_namespace_router(running.engine->database(), o.init_user);
  if (!router) return startup_failed(router.error());
  running.router = std::move(*router);
  // Comes before the first listener starts, so no client statement can run while the configuration
  // is still open to change.
  if (auto locked = running.engine->lock_configuration(); !locked)
    return startup_failed(locked.error());
  for (const auto& target : o.grpc_listen) {
    auto g = grpc_service::QueryServer::start(*running.engine, *running.router, target.host,
                                              target.port, o.grpc);
    if (!g) return startup_failed(g.error());
    running.grpc_servers.push_back(std::move(*g));
  }
  std::string descriptor;
  // With no gRPC server running, the wire server starts even when its target list is empty. When
  // both kinds run, the descriptor sent is the wire server's.
  if (!o.wire_listen.empty() || running.grpc_servers.empty()) {
    auto srv = server::Server::start(*running.engine, *running.router, o.server, o.wire_listen);
    if (!srv) return startup_failed(srv.error());
    running.wire_server = std::move(*srv);
    descriptor = running.wire_server->descriptor();
  } else {
    descriptor = "tcp.grpc://127.0.0.1:" + std::to_string(running.grpc_servers.front()->port());
  }

  auto lifeline = run::handshake(o.callback, descriptor);
  if (!lifeline) return startup_failed(lifeline.error());

  // `poll` skips negative descriptors, so -1 simply means no failure source when only gRPC is
  // served.
  const int failure_fd = running.wire_server ? running.wire_server->failure_fd() : -1;
  const run::StopReason reason = run::wait_for_stop(lifeline->get(), failure_fd);
  return run::shut_down(reason, std::move(running));
}
