#pragma once

// The shapes in which tools answer.

#include "errors/mcp_error.hpp"
#include "platform/mcp/model.hpp"
#include "server/tools/tool_call.hpp"

namespace rurezor::server {

/// Success: the value pretty-printed as the one text item and as structured content.
platform::mcp::CallToolResult json_tool_result(Json value);

/// Failure: {"error": E} as the one text item and as structured content, marked as an error.
platform::mcp::CallToolResult error_tool_result(errors::McpError error);

}  // namespace rurezor::server

namespace rurezor::server::tools {

/// A tool result from the outcome of the engine work.
inline ToolOutcome answer(Result<Json> result) {
  if (!result) return error_tool_result(std::move(result).error());
  return json_tool_result(std::move(*result));
}

}  // namespace rurezor::server::tools
