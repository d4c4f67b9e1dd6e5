#pragma once
// The end of the engine: what stops it (a signal, the lifeline closing, an
// engine failure) and the ordered shut-down of its servers, bounded in time.

#include <filesystem>
#include <memory>
#include <vector>

#include "engine/engine.hpp"
#include "grpc/query_service.hpp"
#include "server/server.hpp"
#include "server/statement_router.hpp"

namespace orvand::run {

/// Ignores SIGPIPE and turns SIGTERM, SIGINT and SIGHUP into a wake-up of
/// `wait_for_stop`.
void install_signals();

enum class StopReason { Callback, Signal, EngineFailure };

/// Blocks until a signal arrives, `failure_fd` becomes readable or the
/// lifeline `callback_fd` (when not -1) sees a byte, an error or its end.
StopReason wait_for_stop(int callback_fd, int failure_fd);

/// What shut-down ends, in order.
struct Running {
  std::unique_ptr<server::Server> wire_server;  // may be empty
  std::vector<std::unique_ptr<grpc_service::QueryServer>> grpc_servers;
  std::unique_ptr<server::StatementRouter> router;
  std::unique_ptr<engine::Engine> engine;
  std::filesystem::path temp_directory;
};

/// Stops everything and returns the process's exit code. Sessions get a
/// bounded time to end; whatever hangs, the process exits before its owner
/// would kill it.
int shut_down(StopReason reason, Running running);

}  // namespace orvand::run
