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
ToolOutcome tool_inspect_file(ToolCallContext& c) {
  return pending_body<params::InspectFileParams>(c);
}

}  // namespace rurezor::server
