/*
 * Builds the fixed errors for calls that cannot go on: no engine, a write in a read-only session,
 * or exhausted memory.
 */
#include "server/tools/tool_row.hpp"

#include <string>

namespace rurezor::server {

errors::McpError workspace_unavailable() {
  return errors::McpError::make(errors::ErrorCode::InternalError,
                                "The workspace engine is not available.");
}

namespace tools {

// `read_then_run` passes the row's name, so a refused `execute` reads "Operation 'execute' is not
// permitted in read-only mode".
errors::McpError read_only_refusal(std::string_view operation) {
  return errors::McpError::make(
      errors::ErrorCode::ReadOnlyViolation,
      "Operation '" + std::string(operation) + "' is not permitted in read-only mode");
}

errors::McpError out_of_memory(std::string_view tool) {
  return errors::McpError::make(errors::ErrorCode::InternalError,
                                "Out of memory: '" + std::string(tool) +
                                    "' needed more memory than the server could get, and stopped");
}

}  // namespace tools

}  // namespace rurezor::server
