// Tool bodies whose workspace work is not in this build yet. Each one reads its
// arguments exactly as the finished body will (so malformed arguments get the
// real -32602 answer), then runs the engine sequence, which reports why the
// engine is unavailable. A finished body replaces its line here.

#include "server/params/params.hpp"
#include "server/results.hpp"
#include "server/tool_bodies.hpp"
#include "server/tools/frame.hpp"

namespace rurezor::server {

namespace {

// The SQL that does the tool's work today, through the tools that are built.
std::string sql_road(std::string_view tool) {
  if (tool.starts_with("load_") || tool == "watch_directory")
    return "Load a file with SQL meanwhile: `execute` with `CREATE TABLE t AS SELECT * FROM "
           "read_csv('/absolute/path/file.csv')`, or into an existing table "
           "`COPY t FROM '/absolute/path/file.csv' WITH (FORMAT csv, HEADER)`.";
  if (tool == "export")
    return "Write a result with SQL meanwhile: `execute` with `COPY (SELECT ...) TO "
           "'/absolute/path/out.csv' WITH (format => 'csv', header => true)`.";
  if (tool == "query_file" || tool == "query_data" || tool == "inspect_file")
    return "Read a file with SQL meanwhile: `query` with `SELECT * FROM "
           "read_csv('/absolute/path/file.csv') LIMIT 20`; "
           "`DESCRIBE SELECT * FROM read_csv('...')` shows its columns.";
  return "Read the rows with the `query` tool meanwhile.";
}

ToolOutcome engine_work_unavailable(ToolCallContext& ctx) {
  auto result = ctx.server.with_engine([&](Engine&) -> Result<Json> {
    return std::unexpected(
        errors::McpError::make(errors::ErrorCode::InternalError,
                               "The `" + ctx.name + "` tool is not available in this build.")
            .with_suggestion(sql_road(ctx.name)));
  });
  if (!result) return error_tool_result(std::move(result).error());
  return json_tool_result(std::move(*result));
}

// A writing tool: after its arguments are read, a read-only session refuses it
// before any engine is taken.
template <class Record>
ToolOutcome pending_writing_body(ToolCallContext& ctx, std::string_view operation) {
  auto record = params::read<Record>(ctx.arguments);
  if (!record) return std::unexpected(platform::mcp::ErrorObject::invalid_params(record.error()));
  if (ctx.server.read_only()) return error_tool_result(tools::read_only_refusal(operation));
  return engine_work_unavailable(ctx);
}

}  // namespace

ToolOutcome tool_load_iceberg(ToolCallContext& c) {
  return pending_writing_body<params::LoadIcebergParams>(c, "load_iceberg");
}

}  // namespace rurezor::server
