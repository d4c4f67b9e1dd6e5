#include "server/tools/tool_row.hpp"

#include <string>

namespace rurezor::server {

Result<engine::Engine*> WorkspaceCallContext::workspace(EngineView& view) const {
  if (auto* ws = view.workspace()) return ws;
  return std::unexpected(errors::McpError::make(errors::ErrorCode::InternalError,
                                                "The workspace engine is not available."));
}

namespace tools {

errors::McpError read_only_refusal(std::string_view operation) {
  return errors::McpError::make(
      errors::ErrorCode::ReadOnlyViolation,
      "Operation '" + std::string(operation) + "' is not permitted in read-only mode");
}

}  // namespace tools

}  // namespace rurezor::server
