#pragma once

#include <optional>
#include <string_view>

#include "platform/mcp/router.hpp"
#include "server/tools/tool_call.hpp"

namespace rurezor::server {

using ToolRouter = platform::mcp::ToolRouter<ToolCallContext>;

/// Every row of the tool table with its description, input schema and body.
/// Built per request; the schemas come from the calling thread's schema cache.
ToolRouter tool_router();

/// A copy of one tool's definition; none when no tool has that name.
std::optional<platform::mcp::Tool> get_tool(std::string_view name);

/// The input schema of a tool's record (built once, never changed); nullptr
/// for a name that is no tool.
const Json* tool_input_schema(std::string_view tool);

/// The published description of a tool; empty for a name that is no tool.
std::string_view tool_description(std::string_view tool);

}  // namespace rurezor::server
