/*
 * Builds both answer shapes of a tool call from one JSON value, held as printed text and as
 * structured data.
 */
#include "server/tools/tool_results.hpp"

#include "platform/mcp/json_rpc.hpp"

namespace rurezor::server {

platform::mcp::CallToolResult json_tool_result(Json value) {
  platform::mcp::CallToolResult result;
  result.content.push_back(platform::mcp::TextContent{platform::mcp::dump_pretty(value)});
  // The move comes after `dump_pretty`, which still needs the whole value to print.
  result.structured_content = std::move(value);
  result.is_error = false;
  return result;
}

platform::mcp::CallToolResult error_tool_result(errors::McpError error) {
  Json wrapped = Json::object();
  wrapped["error"] = error.to_json();
  platform::mcp::CallToolResult result;
  result.content.push_back(platform::mcp::TextContent{platform::mcp::dump_pretty(wrapped)});
  result.structured_content = std::move(wrapped);
  result.is_error = true;
  return result;
}

}  // namespace rurezor::server
