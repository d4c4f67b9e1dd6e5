#pragma once

#include <optional>
#include <string_view>

#include "platform/mcp/router.hpp"
#include "server/tool_call.hpp"

namespace rurezor::server {

using ToolRouter = platform::mcp::ToolRouter<ToolCallContext>;

/// The 24 tools with their descriptions, input schemas and bodies. Built per
/// request; the schemas come from the calling thread's schema cache.
ToolRouter tool_router();

/// A copy of one tool's definition; none when no tool has that name.
std::optional<platform::mcp::Tool> get_tool(std::string_view name);

/// The input schema published for a tool (shared, from the thread's cache).
std::shared_ptr<const Json> tool_input_schema_shared(std::string_view tool);

}  // namespace rurezor::server
