#pragma once

#include <string_view>

namespace rurezor::server {

/// The published description of a tool; empty for a name that is no tool.
std::string_view tool_description(std::string_view tool);

}  // namespace rurezor::server
