#pragma once

#include <string>
#include <string_view>

#include "errors/mcp_error.hpp"
#include "platform/mcp/model.hpp"
#include "server/server.hpp"

// The shapes in which tools answer, and small helpers many tool bodies share.

namespace rurezor::server {

/// Success: the value pretty-printed as the one text item and as structured content.
platform::mcp::CallToolResult json_tool_result(Json value);

/// Failure: {"error": E} as the one text item and as structured content, marked as an error.
platform::mcp::CallToolResult error_tool_result(errors::McpError error);

/// The statement laid out for display (upper-case keywords, two-space indents);
/// the input unchanged when the layout comes out blank.
std::string format_sql(std::string_view sql);

/// The number of tables in schema public of `alias`; null on any failure.
Json count_public_tables(EngineView& engine, std::string_view alias);

/// "json" when the first non-blank character is "[" or "{", else "csv".
std::string_view sniff_inline_format(std::string_view data);

/// Tells subscribers of the table's six resources that they changed.
void notify_after_ingest(const OrvanDbServer& server, std::string_view table);

/// Tells subscribers of the workspace, tables and readme resources that they changed.
void notify_workspace_changed(const OrvanDbServer& server);

}  // namespace rurezor::server
