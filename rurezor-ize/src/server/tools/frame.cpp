/*
 * Builds the read-only refusal, measures how long a call has run, and turns a missing workspace
 * engine into an error that the tool bodies can return.
 */
#include "server/tools/frame.hpp"

namespace rurezor::server::tools {

errors::McpError read_only_refusal(std::string_view operation) {
  return errors::McpError::make(
      errors::ErrorCode::ReadOnlyViolation,
      "Operation '" + std::string(operation) + "' is not permitted in read-only mode");
}

std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // A negative count would wrap to a huge number in the unsigned cast, so it becomes 0 instead.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Result<engine::Engine*> workspace_of(EngineView& engine) {
  if (auto* ws = engine.workspace()) return ws;
  return std::unexpected(errors::McpError::make(errors::ErrorCode::InternalError,
                                                "The workspace engine is not available."));
}

}  // namespace rurezor::server::tools
