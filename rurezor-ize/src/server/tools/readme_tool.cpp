// `get_readme` answers the fixed guide; it never touches the engine.

#include "server/tools/readme_document.hpp"
#include "server/tools/tool_bodies.hpp"

namespace rurezor::server {

ToolOutcome tool_get_readme(ToolCallContext&, params::NoArguments) {
  platform::mcp::CallToolResult result;
  result.content.push_back(platform::mcp::TextContent{std::string(tools::readme_document())});
  result.is_error = false;
  return result;
}

}  // namespace rurezor::server
