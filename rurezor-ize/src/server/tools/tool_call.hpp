#pragma once

#include <string>

#include "platform/mcp/handler.hpp"
#include "server/server.hpp"

namespace rurezor::server {

/// Everything a tool body gets for one "tools/call".
struct ToolCallContext {
  const OrvanDbServer& server;
  std::string name;
  /// The call's `arguments` object; null when the request had none.
  Json arguments;
  platform::mcp::RequestContext& request;
};

/// What a tool body answers: a tool result (success or failure shape) or the
/// JSON-RPC error of its argument reading.
using ToolOutcome = platform::mcp::Outcome<platform::mcp::CallToolResult>;

}  // namespace rurezor::server
