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

/// What the body of a tool whose row says `Reach::Workspace` gets instead:
/// the call's context and the one way from the engine view to the workspace
/// engine behind it. A body that takes the plain context has no such way, and
/// a row whose column disagrees with its body's context does not build.
class WorkspaceCallContext {
 public:
  explicit WorkspaceCallContext(ToolCallContext& context) : server(context.server), call(context) {}

  const OrvanDbServer& server;
  ToolCallContext& call;

  /// The workspace engine behind `view`, never null; INTERNAL_ERROR "The
  /// workspace engine is not available." for a view without one (a stand-in).
  /// `view` is the one the body's `with_engine` hands it: the engine is only
  /// reached while the body holds the engine slot.
  Result<engine::Engine*> workspace(EngineView& view) const;
};

/// What a tool body answers: a tool result (success or failure shape) or the
/// JSON-RPC error of its argument reading.
using ToolOutcome = platform::mcp::Outcome<platform::mcp::CallToolResult>;

}  // namespace rurezor::server
