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

// The gates over the workspace engine (server/gates), one per group of tools.
class LoadGate;
class StatementGate;
class CatalogGate;
class AttachGate;
class CopyGate;
class SavedQueryGate;

/// INTERNAL_ERROR "The workspace engine is not available.": what opening a
/// gate answers for an engine view without a workspace engine (a stand-in).
errors::McpError workspace_unavailable();

/// What the body of a tool whose row names a gate (`Reach`, tool_row.hpp)
/// gets instead of the plain context: the call's context and the one way from
/// the engine view to `Gate`, a narrow view of the workspace engine that
/// offers only what the gate's tools do with it (server/gates). A body that
/// takes the plain context has no such way, and a row whose column disagrees
/// with its body's context does not build.
template <class Gate>
class GateCallContext {
 public:
  explicit GateCallContext(ToolCallContext& context) : server(context.server), call(context) {}

  const OrvanDbServer& server;
  ToolCallContext& call;

  /// The gate over the workspace engine behind `view`; INTERNAL_ERROR (see
  /// `workspace_unavailable`) for a view without one. `view` is the one the
  /// body's `with_engine` hands it: the gate is only used while the body
  /// holds the engine slot.
  Result<Gate> open(EngineView& view) const {
    engine::Engine* workspace = view.workspace();
    if (workspace == nullptr) return std::unexpected(workspace_unavailable());
    return Gate::open(server, workspace);
  }
  /// The gate of a store that keeps its records without the engine, opened
  /// without taking the engine slot.
  Result<Gate> open_without_engine() const requires(Gate::kWorksWithoutEngine) {
    return Gate::open(server, nullptr);
  }
};

using LoadCallContext = GateCallContext<LoadGate>;
using StatementCallContext = GateCallContext<StatementGate>;
using CatalogCallContext = GateCallContext<CatalogGate>;
using AttachCallContext = GateCallContext<AttachGate>;
using CopyCallContext = GateCallContext<CopyGate>;
using SavedQueryCallContext = GateCallContext<SavedQueryGate>;

/// What a tool body answers: a tool result (success or failure shape) or the
/// JSON-RPC error of its argument reading.
using ToolOutcome = platform::mcp::Outcome<platform::mcp::CallToolResult>;

}  // namespace rurezor::server
