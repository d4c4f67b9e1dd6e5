#pragma once

#include "server/tool_call.hpp"

// The bodies of the 24 tools. Each reads its parameter record from the call's
// arguments (a reading failure is the -32602 answer), does all its work on the
// calling task and answers through json_tool_result or error_tool_result.

namespace rurezor::server {

ToolOutcome tool_query_data(ToolCallContext& ctx);
ToolOutcome tool_query_file(ToolCallContext& ctx);
ToolOutcome tool_load_data(ToolCallContext& ctx);
ToolOutcome tool_load_file(ToolCallContext& ctx);
ToolOutcome tool_load_files(ToolCallContext& ctx);
ToolOutcome tool_load_iceberg(ToolCallContext& ctx);
ToolOutcome tool_query(ToolCallContext& ctx);
ToolOutcome tool_execute(ToolCallContext& ctx);
ToolOutcome tool_sample(ToolCallContext& ctx);
ToolOutcome tool_chart(ToolCallContext& ctx);
ToolOutcome tool_watch_directory(ToolCallContext& ctx);
ToolOutcome tool_unwatch_directory(ToolCallContext& ctx);
ToolOutcome tool_describe(ToolCallContext& ctx);
ToolOutcome tool_inspect_file(ToolCallContext& ctx);
ToolOutcome tool_export(ToolCallContext& ctx);
ToolOutcome tool_save_query(ToolCallContext& ctx);
ToolOutcome tool_delete_query(ToolCallContext& ctx);
ToolOutcome tool_set_table_metadata(ToolCallContext& ctx);
ToolOutcome tool_status(ToolCallContext& ctx);
ToolOutcome tool_get_readme(ToolCallContext& ctx);
ToolOutcome tool_attach_database(ToolCallContext& ctx);
ToolOutcome tool_detach_database(ToolCallContext& ctx);
ToolOutcome tool_list_attached_databases(ToolCallContext& ctx);
ToolOutcome tool_copy_query(ToolCallContext& ctx);

}  // namespace rurezor::server
