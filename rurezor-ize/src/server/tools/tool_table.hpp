#pragma once

// The tools this server publishes: one registration row each. Routing, the
// tool list and the schema and description look-ups are derived from it.

#include <span>
#include <string_view>

#include "server/tools/tool_row.hpp"

namespace rurezor::server::tools {

/// Every row, in registration order (listings sort by name).
std::span<const ToolRow> tool_rows();

/// The row of the tool named exactly `name`; nullptr for a name that is no tool.
const ToolRow* find_tool_row(std::string_view name);

}  // namespace rurezor::server::tools
