#pragma once

// The bodies of the tools. Each runs once its record is read (and, for a
// writing tool, once the session is known to allow writes: see tool_row.hpp),
// does all its work on the calling task and answers through json_tool_result
// or error_tool_result. A body taking `GateCallContext<Gate>` (its aliases
// below) is the body of a row that names the gate's `Reach` (tool_table.cpp).

#include "server/params/params.hpp"
#include "server/tools/tool_call.hpp"

namespace rurezor::server {

ToolOutcome tool_query_data(LoadCallContext& ctx, params::QueryDataParams record);
ToolOutcome tool_query_file(LoadCallContext& ctx, params::QueryFileParams record);
ToolOutcome tool_load_data(LoadCallContext& ctx, params::LoadDataParams record);
ToolOutcome tool_load_file(LoadCallContext& ctx, params::LoadFileParams record);
ToolOutcome tool_load_files(LoadCallContext& ctx, params::LoadFilesParams record);
ToolOutcome tool_load_iceberg(LoadCallContext& ctx, params::LoadIcebergParams record);
ToolOutcome tool_query(StatementCallContext& ctx, params::QueryParams record);
ToolOutcome tool_execute(StatementCallContext& ctx, params::ExecuteParams record);
ToolOutcome tool_sample(ToolCallContext& ctx, params::SampleParams record);
ToolOutcome tool_chart(StatementCallContext& ctx, params::ChartParams record);
ToolOutcome tool_watch_directory(ToolCallContext& ctx, params::WatchDirectoryParams record);
ToolOutcome tool_unwatch_directory(ToolCallContext& ctx, params::UnwatchDirectoryParams record);
ToolOutcome tool_describe(CatalogCallContext& ctx, params::DescribeParams record);
ToolOutcome tool_inspect_file(ToolCallContext& ctx, params::InspectFileParams record);
ToolOutcome tool_export(StatementCallContext& ctx, params::ExportParams record);
ToolOutcome tool_save_query(SavedQueryCallContext& ctx, params::SaveQueryParams record);
ToolOutcome tool_delete_query(SavedQueryCallContext& ctx, params::DeleteQueryParams record);
ToolOutcome tool_set_table_metadata(CatalogCallContext& ctx, params::SetTableMetadataParams record);
ToolOutcome tool_status(ToolCallContext& ctx, params::NoArguments record);
ToolOutcome tool_get_readme(ToolCallContext& ctx, params::NoArguments record);
ToolOutcome tool_attach_database(AttachCallContext& ctx, params::AttachDatabaseParams record);
ToolOutcome tool_detach_database(AttachCallContext& ctx, params::DetachDatabaseParams record);
ToolOutcome tool_list_attached_databases(ToolCallContext& ctx, params::NoArguments record);
ToolOutcome tool_copy_query(CopyCallContext& ctx, params::CopyQueryParams record);

}  // namespace rurezor::server
