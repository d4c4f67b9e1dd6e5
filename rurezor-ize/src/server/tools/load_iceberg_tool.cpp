// `load_iceberg`: an Iceberg table folder loaded into a table of the primary
// workspace database, replacing it or appending to it, optionally pinned to
// one metadata file or one snapshot.

#include <optional>
#include <string>

#include "iceberg/iceberg_loader.hpp"
#include "paths/paths.hpp"
#include "platform/mcp/json_rpc.hpp"
#include "server/gates/load_gate.hpp"
#include "server/tools/change_notices.hpp"
#include "server/tools/ingest_support.hpp"
#include "server/tools/load_target.hpp"
#include "server/tools/tool_bodies.hpp"
#include "server/tools/tool_results.hpp"
#include "subscriptions/subscriptions.hpp"

namespace rurezor::server {

namespace {

// Runs with the engine slot held. One gate covers both the load and its catalog record, and a step
// that fails up to the load returns before anything is recorded.
Result<Json> run_load_iceberg(const LoadCallContext& ctx, EngineView& view,
                              const params::LoadIcebergParams& record,
                              const iceberg::IcebergLoadRequest& request) {
  auto gate = ctx.open(view);
  if (!gate) return std::unexpected(std::move(gate).error());
  auto checked = paths::validate_input_path(record.path, "iceberg table");
  if (!checked) return std::unexpected(std::move(checked).error());
  auto loaded = gate->load_iceberg(*checked, request);
  if (!loaded) return std::unexpected(std::move(loaded).error());

  // The call's parameters as passed on with the catalog record; the path is the one the caller
  // gave, not the checked one.
  Json params = Json::object();
  params["source_path"] = record.path;
  params["mode"] = ingest::to_string(request.mode);
  params["format"] = "iceberg";
  // An optional that was not given is stored as JSON null, so the key is there in either case.
  params["metadata_filename"] = record.metadata_filename ? Json(*record.metadata_filename) : Json();
  params["version_as_of"] = record.version_as_of ? Json(*record.version_as_of) : Json();
  // A record that fails does not undo the load: it comes back as a notice, which goes into the
  // answer.
  const auto gap =
      gate->record_load(record.table, "load_iceberg", platform::mcp::dump_compact(params),
                        loaded->rows, engine::ResolvedTarget::primary());
  Json answer = tools::load_answer(*loaded);
  tools::note_catalog_gap(answer, gap);
  return answer;
}

}  // namespace

ToolOutcome tool_load_iceberg(LoadCallContext& ctx, params::LoadIcebergParams record) {
  // Merge is left out of the accepted modes. This check and the table name check need no engine,
  // so they come before the slot is taken.
  const auto mode = ingest::parse_load_mode("load_iceberg", record.mode,
                                            {ingest::LoadMode::Replace, ingest::LoadMode::Append});
  if (!mode) return error_tool_result(mode.error());
  if (auto refused = tools::refuse_system_target("load_iceberg", record.table))
    return error_tool_result(std::move(*refused));
  const iceberg::IcebergLoadRequest request{record.table, *mode, record.metadata_filename,
                                            record.version_as_of};
  auto answer = ctx.server.with_engine(
      [&](EngineView& view) { return run_load_iceberg(ctx, view, record, request); });
  if (!answer) return error_tool_result(std::move(answer).error());
  // Sent once the engine slot is free and the load has succeeded; an append skips the list notice.
  notify_after_ingest(ctx.server, record.table);
  if (request.mode == ingest::LoadMode::Replace)
    subscriptions::notify_resource_list_changed(*ctx.server.state()->subscriptions);
  return json_tool_result(std::move(*answer));
}

}  // namespace rurezor::server
