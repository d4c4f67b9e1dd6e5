// Tool bodies whose workspace work is not in this build yet. Each one reads its
// arguments exactly as the finished body will (so malformed arguments get the
// real -32602 answer), then runs the engine sequence, which reports why the
// engine is unavailable. A finished body replaces its line here.

#include "server/params/params.hpp"
#include "server/results.hpp"
#include "server/tool_bodies.hpp"

namespace rurezor::server {

namespace {

ToolOutcome engine_work_unavailable(ToolCallContext& ctx) {
  auto result = ctx.server.with_engine([&](Engine&) -> Result<Json> {
    return std::unexpected(
        errors::McpError::make(errors::ErrorCode::InternalError,
                               "The `" + ctx.name + "` tool is not available in this build."));
  });
  if (!result) return error_tool_result(std::move(result).error());
  return json_tool_result(std::move(*result));
}

template <class Record>
ToolOutcome pending_body(ToolCallContext& ctx) {
  auto record = params::read<Record>(ctx.arguments);
  if (!record) return std::unexpected(platform::mcp::ErrorObject::invalid_params(record.error()));
  return engine_work_unavailable(ctx);
}

}  // namespace

ToolOutcome tool_query_data(ToolCallContext& c) {
  return pending_body<params::QueryDataParams>(c);
}
ToolOutcome tool_query_file(ToolCallContext& c) {
  return pending_body<params::QueryFileParams>(c);
}
ToolOutcome tool_load_data(ToolCallContext& c) {
  return pending_body<params::LoadDataParams>(c);
}
ToolOutcome tool_load_file(ToolCallContext& c) {
  return pending_body<params::LoadFileParams>(c);
}
ToolOutcome tool_load_files(ToolCallContext& c) {
  return pending_body<params::LoadFilesParams>(c);
}
ToolOutcome tool_load_iceberg(ToolCallContext& c) {
  return pending_body<params::LoadIcebergParams>(c);
}
ToolOutcome tool_query(ToolCallContext& c) {
  return pending_body<params::QueryParams>(c);
}
ToolOutcome tool_execute(ToolCallContext& c) {
  return pending_body<params::ExecuteParams>(c);
}
ToolOutcome tool_sample(ToolCallContext& c) {
  return pending_body<params::SampleParams>(c);
}
ToolOutcome tool_chart(ToolCallContext& c) {
  return pending_body<params::ChartParams>(c);
}
ToolOutcome tool_watch_directory(ToolCallContext& c) {
  return pending_body<params::WatchDirectoryParams>(c);
}
ToolOutcome tool_unwatch_directory(ToolCallContext& c) {
  return pending_body<params::UnwatchDirectoryParams>(c);
}
ToolOutcome tool_describe(ToolCallContext& c) {
  return pending_body<params::DescribeParams>(c);
}
ToolOutcome tool_inspect_file(ToolCallContext& c) {
  return pending_body<params::InspectFileParams>(c);
}
ToolOutcome tool_export(ToolCallContext& c) {
  return pending_body<params::ExportParams>(c);
}
ToolOutcome tool_save_query(ToolCallContext& c) {
  return pending_body<params::SaveQueryParams>(c);
}
ToolOutcome tool_delete_query(ToolCallContext& c) {
  return pending_body<params::DeleteQueryParams>(c);
}
ToolOutcome tool_set_table_metadata(ToolCallContext& c) {
  return pending_body<params::SetTableMetadataParams>(c);
}
ToolOutcome tool_status(ToolCallContext& c) {
  return engine_work_unavailable(c);
}
ToolOutcome tool_get_readme(ToolCallContext& c) {
  return engine_work_unavailable(c);
}
ToolOutcome tool_attach_database(ToolCallContext& c) {
  return pending_body<params::AttachDatabaseParams>(c);
}
ToolOutcome tool_detach_database(ToolCallContext& c) {
  return pending_body<params::DetachDatabaseParams>(c);
}
ToolOutcome tool_list_attached_databases(ToolCallContext& c) {
  return engine_work_unavailable(c);
}
ToolOutcome tool_copy_query(ToolCallContext& c) {
  return pending_body<params::CopyQueryParams>(c);
}

}  // namespace rurezor::server
