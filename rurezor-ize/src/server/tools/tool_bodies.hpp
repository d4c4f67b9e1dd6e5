#pragma once

// The bodies of the tools. Each runs once its record is read (and, for a
// writing tool, once the session is known to allow writes: see tool_row.hpp),
// does all its work on the calling task and answers through json_tool_result
// or error_tool_result. A body taking `WorkspaceCallContext` is the body of a
// row that says `Reach::Workspace` (tool_table.cpp).

#include "server/params/params.hpp"
#include "server/tools/tool_call.hpp"

namespace rurezor::server {

ToolOutcome tool_query_data(WorkspaceCallContext& ctx, params::QueryDataParams record);
ToolOutcome tool_query_file(WorkspaceCallContext& ctx, params::QueryFileParams record);
ToolOutcome tool_load_data(WorkspaceCallContext& ctx, params::LoadDataParams record);
ToolOutcome tool_load_file(WorkspaceCallContext& ctx, params::LoadFileParams record);
ToolOutcome tool_load_files(WorkspaceCallContext& ctx, params::LoadFilesParams record);
ToolOutcome tool_load_iceberg(WorkspaceCallContext& ctx, params::LoadIcebergParams record);
ToolOutcome tool_query(WorkspaceCallContext& ctx, params::QueryParams record);
ToolOutcome tool_execute(WorkspaceCallContext& ctx, params::ExecuteParams record);
ToolOutcome tool_sample(ToolCallContext& ctx, params::SampleParams record);
ToolOutcome tool_chart(WorkspaceCallContext& ctx, params::ChartParams record);
ToolOutcome tool_watch_directory(ToolCallContext& ctx, params::WatchDirectoryParams record);
ToolOutcome tool_unwatch_directory(ToolCallContext& ctx, params::UnwatchDirectoryParams record);
ToolOutcome tool_describe(WorkspaceCallContext& ctx, params::DescribeParams record);
ToolOutcome tool_inspect_file(ToolCallContext& ctx, params::InspectFileParams record);
ToolOutcome tool_export(WorkspaceCallContext& ctx, params::ExportParams record);
ToolOutcome tool_save_query(WorkspaceCallContext& ctx, params::SaveQueryParams record);
ToolOutcome tool_delete_query(WorkspaceCallContext& ctx, params::DeleteQueryParams record);
ToolOutcome tool_set_table_metadata(WorkspaceCallContext& ctx,
                                    params::SetTableMetadataParams record);
ToolOutcome tool_status(ToolCallContext& ctx, params::NoArguments record);
ToolOutcome tool_get_readme(ToolCallContext& ctx, params::NoArguments record);
ToolOutcome tool_attach_database(WorkspaceCallContext& ctx, params::AttachDatabaseParams record);
ToolOutcome tool_detach_database(WorkspaceCallContext& ctx, params::DetachDatabaseParams record);
ToolOutcome tool_list_attached_databases(ToolCallContext& ctx, params::NoArguments record);
ToolOutcome tool_copy_query(WorkspaceCallContext& ctx, params::CopyQueryParams record);

}  // namespace rurezor::server
