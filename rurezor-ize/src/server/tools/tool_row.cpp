#include "server/tools/tool_row.hpp"

#include <string>

namespace rurezor::server::tools {

errors::McpError read_only_refusal(std::string_view operation) {
  return errors::McpError::make(
      errors::ErrorCode::ReadOnlyViolation,
      "Operation '" + std::string(operation) + "' is not permitted in read-only mode");
}

}  // namespace rurezor::server::tools
