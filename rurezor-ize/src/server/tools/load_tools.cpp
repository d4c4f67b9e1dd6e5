// The load tools of one source: `load_file` (a local data file) and
// `load_data` (inline CSV or JSON text).

#include <optional>
#include <string>
#include <utility>

#include "ingest/csv_loader.hpp"
#include "ingest/file_plan.hpp"
#include "ingest/json_loader.hpp"
#include "paths/paths.hpp"
#include "platform/mcp/json_rpc.hpp"
#include "schema/overrides.hpp"
#include "server/gates/load_gate.hpp"
#include "server/tools/change_notices.hpp"
#include "server/tools/ingest_support.hpp"
#include "server/tools/load_target.hpp"
#include "server/tools/tool_bodies.hpp"
#include "server/tools/tool_results.hpp"
#include "subscriptions/subscriptions.hpp"

namespace rurezor::server {

namespace {

using errors::ErrorCode;
using errors::McpError;

McpError invalid(std::string message) {
  return McpError::make(ErrorCode::InvalidArgument, std::move(message));
}

// Turns an absent value into JSON null, so the recorded parameters have the key whether or not it
// was given.
Json or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json();
}

struct LoadOutcome {
  Json answer;
  // Carried next to the answer because tool_load_file decides on the list notice after the engine
  // slot is free.
  bool schema_changed = false;
};

// Runs with the engine slot held, in this order: gate, target, path, schema, plan, load, record. A
// failing step returns its error at once, so a bad path or schema ends the call before gate->load,
// and a failed load is never recorded.
Result<LoadOutcome> run_load_file(const LoadCallContext& ctx, EngineView& view,
                                  const params::LoadFileParams& record, ingest::LoadMode mode,
                                  const std::optional<std::vector<std::string>>& merge_key) {
  const OrvanDbServer& server = ctx.server;
  auto gate = ctx.open(view);
  if (!gate) return std::unexpected(std::move(gate).error());
  auto target = server.resolve_target_database(
      view, engine::DatabaseTarget::from_arguments(record.database, record.persist),
      engine::TargetAccess::Write);
  if (!target) return std::unexpected(std::move(target).error());
  auto checked = paths::validate_input_path(record.path, "data file");
  if (!checked) return std::unexpected(std::move(checked).error());
  auto overrides = schema::parse_schema_param(record.schema);
  if (!overrides) return std::unexpected(std::move(overrides).error());

  ingest::LoadRequest request;
  request.table = record.table;
  request.mode = mode;
  request.schema = std::move(*overrides);
  // Empty except in merge mode; tool_load_file has checked that already.
  request.merge_key = merge_key;
  request.database = target->alias();

  auto plan = ingest::plan_file(*checked, {ingest::FileRoad::Session, record.json_extract_path});
  if (!plan) return std::unexpected(std::move(plan).error());
  auto loaded = gate->load(request, *plan);
  if (!loaded) return std::unexpected(std::move(loaded).error());

  Json params = Json::object();
  params["source_path"] = record.path;
  params["mode"] = ingest::to_string(mode);
  // Keeps the schema as the caller wrote it; the parsed overrides were moved into the request.
  params["schema"] = record.schema ? *record.schema : Json();
  params["json_extract_path"] = or_null(record.json_extract_path);
  params["merge_key"] = merge_key ? Json(*merge_key) : Json();
  params["database"] = target->label();
  // The load stands even when its record fails; the failure comes back as a notice for the answer.
  const auto gap = gate->record_load(record.table, "load_file", platform::mcp::dump_compact(params),
                                     loaded->rows, *target);
  Json answer = tools::load_answer(*loaded);
  tools::note_catalog_gap(answer, gap);
  return LoadOutcome{std::move(answer), loaded->stats.schema_changed};
}

// Follows the same steps as run_load_file for text in the call itself, with no path check and no
// merge key. The text has a format instead, taken from the caller or sniffed.
Result<Json> run_load_data(const LoadCallContext& ctx, EngineView& view,
                           const params::LoadDataParams& record, ingest::LoadMode mode) {
  const OrvanDbServer& server = ctx.server;
  auto gate = ctx.open(view);
  if (!gate) return std::unexpected(std::move(gate).error());
  auto target = server.resolve_target_database(
      view, engine::DatabaseTarget::from_arguments(record.database, record.persist),
      engine::TargetAccess::Write);
  if (!target) return std::unexpected(std::move(target).error());
  // With no format given, `[{"a":1}]` sniffs as json and `a,b` as csv. The result is also what the
  // record stores.
  const std::string format =
      record.format ? *record.format : std::string(tools::sniff_inline_format(record.data));
  auto overrides = schema::parse_schema_param(record.schema);
  if (!overrides) return std::unexpected(std::move(overrides).error());

  ingest::LoadRequest request;
  request.table = record.table;
  request.mode = mode;
  request.schema = std::move(*overrides);
  request.database = target->alias();

  // Passes a function that builds the plan from the request, where run_load_file passes a finished
  // plan. It captures `record` and `format` by reference, so it must not be kept beyond this call.
  auto loaded = gate->load(request, [&](const ingest::LoadRequest& r) {
    return format == "csv" ? ingest::plan_csv_text(record.data, r)
                           : ingest::plan_json_text(record.data, r);
  });
  if (!loaded) return std::unexpected(std::move(loaded).error());

  // The record names the mode, format and database but leaves the inline text out.
  Json params = Json::object();
  params["mode"] = ingest::to_string(mode);
  params["format"] = format;
  params["database"] = target->label();
  const auto gap = gate->record_load(record.table, "load_data", platform::mcp::dump_compact(params),
                                     loaded->rows, *target);
  Json answer = tools::load_answer(*loaded);
  tools::note_catalog_gap(answer, gap);
  return answer;
}

}  // namespace

// Settles mode, table name and merge key before asking for the engine, so a call refused on these
// never takes the slot; the notices go out after the load has succeeded and the slot is free.
ToolOutcome tool_load_file(LoadCallContext& ctx, params::LoadFileParams record) {
  const auto parsed = ingest::parse_load_mode(
      "load_file", record.mode,
      {ingest::LoadMode::Replace, ingest::LoadMode::Append, ingest::LoadMode::Merge});
  if (!parsed) return error_tool_result(parsed.error());
  const ingest::LoadMode mode = *parsed;
  if (auto refused = tools::refuse_system_target("load_file", record.table))
    return error_tool_result(std::move(*refused));
  std::optional<std::vector<std::string>> merge_key;
  // Mode and key must agree: merge needs a key, and any other mode refuses one rather than
  // ignoring it.
  if (mode == ingest::LoadMode::Merge) {
    if (!record.merge_key)
      return error_tool_result(
          invalid("mode=merge requires merge_key (a column name or list of column names)"));
    merge_key = record.merge_key->columns();
    // A key that is present can still hold no usable column list, which is a second, separate
    // refusal.
    if (!merge_key)
      return error_tool_result(
          invalid("merge_key must be a non-empty list of non-empty column names"));
  } else if (record.merge_key) {
    return error_tool_result(invalid("merge_key is only valid with mode=merge"));
  }
  auto outcome = ctx.server.with_engine(
      [&](EngineView& view) { return run_load_file(ctx, view, record, mode, merge_key); });
  if (!outcome) return error_tool_result(std::move(outcome).error());
  notify_after_ingest(ctx.server, record.table);
  // An append or a merge sends the list notice only when the loader reports a changed schema; a
  // replace sends it regardless.
  if (mode == ingest::LoadMode::Replace || outcome->schema_changed)
    subscriptions::notify_resource_list_changed(*ctx.server.state()->subscriptions);
  return json_tool_result(std::move(outcome->answer));
}

ToolOutcome tool_load_data(LoadCallContext& ctx, params::LoadDataParams record) {
  // A merge is named here and refused by the loader: inline data has no key.
  const auto parsed = ingest::parse_load_mode(
      "load_data", record.mode,
      {ingest::LoadMode::Replace, ingest::LoadMode::Append, ingest::LoadMode::Merge});
  if (!parsed) return error_tool_result(parsed.error());
  const ingest::LoadMode mode = *parsed;
  if (auto refused = tools::refuse_system_target("load_data", record.table))
    return error_tool_result(std::move(*refused));
  auto answer = ctx.server.with_engine(
      [&](EngineView& view) { return run_load_data(ctx, view, record, mode); });
  if (!answer) return error_tool_result(std::move(answer).error());
  notify_after_ingest(ctx.server, record.table);
  // An append sends the notice for the table but not the one for the list.
  if (mode == ingest::LoadMode::Replace)
    subscriptions::notify_resource_list_changed(*ctx.server.state()->subscriptions);
  return json_tool_result(std::move(*answer));
}

}  // namespace rurezor::server
