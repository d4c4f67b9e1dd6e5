#pragma once
// What `orvand run <switches>` asks for, read once from the command line: the
// log, the wire server, the engine, the listen targets and the gRPC service.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "grpc/query_service.hpp"
#include "process/command_line.hpp"
#include "server/listen_target.hpp"
#include "server/server.hpp"

namespace orvand::run {

struct RunOptions {
  std::filesystem::path log_dir;
  server::ServerOptions server;
  engine::EngineOptions engine;
  /// Targets served by the wire server, and the tcp.grpc:// ones.
  std::vector<server::ListenTarget> wire_listen;
  std::vector<server::ListenTarget> grpc_listen;
  grpc_service::ServiceOptions grpc;
  std::string init_user;
  std::optional<std::string> callback;
};

/// A refused command line: the exit code, the text for standard error (may
/// be empty) and the "startup-failed" log line's error.
struct OptionFailure {
  int exit_code = 1;
  std::string stderr_text;
  std::string log_error;
};

/// Opens the log the switches describe (its folder, size and count) and
/// writes the "startup" line; returns the log folder.
std::filesystem::path open_log(const process::CommandLine& cl);

std::expected<RunOptions, OptionFailure> read_options(const process::CommandLine& cl,
                                                      const std::filesystem::path& log_dir);

}  // namespace orvand::run
