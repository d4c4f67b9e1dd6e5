// `status` never waits for the engine and never starts one: with the engine
// busy, absent or its lock poisoned it answers what the session knows alone.

#include "cli/cli.hpp"
#include "daemon/discovery.hpp"
#include "server/status.hpp"
#include "server/tools/tool_bodies.hpp"
#include "server/tools/tool_results.hpp"
#include "watcher/registry.hpp"

namespace rurezor::server {

namespace {

// With nothing attached this gives an empty array rather than null, so the field keeps one type.
Json attachments_json(const OrvanDbServer& server) {
  Json out = Json::array();
  for (auto& a : server.state()->attachments->snapshot_json()) out.push_back(std::move(a));
  return out;
}

Json watchers_json(const OrvanDbServer& server) {
  return watcher::list_watchers(*server.state()->watchers);
}

}  // namespace

// Builds the reduced answer from session state and daemon discovery. `engine_busy` is true here
// even when the slot is merely empty.
Json status_json(const OrvanDbServer& server) {
  // Read once, so `orvand_running` and the `engine` section describe the same moment.
  const auto live = daemon::discovery::read_live_daemon();
  const auto& state = *server.state();
  Json out = Json::object();
  out["engine_busy"] = true;
  out["orvand_running"] = live.has_value();
  out["persistent_path"] = state.persistent_db ? Json(*state.persistent_db) : Json(nullptr);
  out["has_persistent"] = state.persistent_db.has_value();
  Json engine = Json::object();
  if (live) {
    engine["mode"] = "daemon";
    engine["orvand_endpoint"] = live->orvand_endpoint;
    engine["daemon_health_port"] = live->health_port;
  } else {
    // Without a live daemon the mode tells what the session is set up for: unless `no_daemon` is
    // set, the answer is `daemon` with `orvand_running` false and a null endpoint.
    engine["mode"] = state.no_daemon ? "local" : "daemon";
    engine["orvand_endpoint"] = nullptr;
    engine["daemon_health_port"] = nullptr;
  }
  out["engine"] = std::move(engine);
  out["orvan_api_version"] = cli::kCommandLineVersion;
  out["watchers"] = watchers_json(server);
  out["read_only"] = state.read_only;
  out["attachments"] = attachments_json(server);
  return out;
}

ToolOutcome tool_status(ToolCallContext& ctx, params::NoArguments) {
  const auto& server = ctx.server;
  // Three layers follow: `*slot` is the lock guard, `**slot` the possibly empty holder, `***slot`
  // the engine view.
  auto slot = server.state()->engine->try_lock();
  if (!slot || slot->poisoned()) {
    // Drops a poisoned lock before the daemon lookup, so it is not held meanwhile.
    slot.reset();
    return json_tool_result(status_json(server));
  }
  if (!**slot) return json_tool_result(status_json(server));
  EngineView& engine = ***slot;
  server.ensure_table_catalog(engine);
  // Once the engine is in hand, a failure is reported as an error, not replaced by the reduced
  // answer.
  auto stats = engine.workspace_stats();
  if (!stats) return error_tool_result(std::move(stats).error());
  // Only an object can take the session's keys; any other shape is passed on as it came.
  if (stats->is_object()) {
    (*stats)["engine_busy"] = false;
    (*stats)["watchers"] = watchers_json(server);
    (*stats)["read_only"] = server.read_only();
    (*stats)["attachments"] = attachments_json(server);
  }
  return json_tool_result(std::move(*stats));
}

}  // namespace rurezor::server
