// `watch_directory` and `unwatch_directory`: the bodies check the arguments
// and choose the target; the watcher does the work. The engine slot is free
// while the watcher starts (its pool build and its sweep take it).

#include "paths/paths.hpp"
#include "server/tools/load_target.hpp"
#include "server/tools/tool_bodies.hpp"
#include "server/tools/tool_results.hpp"
#include "server/watch_link.hpp"
#include "watcher/registry.hpp"

namespace rurezor::server {

// The table name and the path are checked before the engine is asked for the target, and the
// watcher starts last, so a refused call leaves no watch behind.
ToolOutcome tool_watch_directory(ToolCallContext& ctx, params::WatchDirectoryParams record) {
  if (auto refused = tools::refuse_system_target("watch_directory", record.table))
    return error_tool_result(std::move(*refused));
  auto directory = paths::validate_input_path(record.path, "watch directory");
  if (!directory) return error_tool_result(std::move(directory).error());
  // Only the resolved target leaves the lambda. Starting the watcher in here would make it ask for
  // the engine slot while this call still holds it.
  auto target = ctx.server.with_engine([&](EngineView& view) {
    return ctx.server.resolve_target_database(
        view, engine::DatabaseTarget::from_arguments(record.database, record.persist),
        engine::TargetAccess::Write);
  });
  if (!target) return error_tool_result(std::move(target).error());

  const auto& state = *ctx.server.state();
  const watcher::WatchServices services{watch_link(ctx.server), state.subscriptions,
                                        state.pool_budget};
  // An absent `max_concurrent` goes in as 0. The answer therefore takes the number from the
  // report, not from the argument.
  auto report = watcher::start_watching(*state.watchers, services, *directory, record.table,
                                        *target, record.max_concurrent.value_or(0));
  if (!report) return error_tool_result(std::move(report).error());
  // Files that failed do not fail the call: 2 ingested and 1 failed still answer "watching", with
  // both counts.
  Json sweep = Json::object();
  sweep["files_ingested"] = report->stats.files_ingested;
  sweep["files_failed"] = report->stats.files_failed;
  Json out = Json::object();
  out["directory"] = directory->canonical().string();
  out["table"] = record.table;
  out["status"] = "watching";
  out["max_concurrent"] = report->stats.max_concurrent;
  out["initial_sweep"] = std::move(sweep);
  return json_tool_result(std::move(out));
}

// The path goes on as given, without the `validate_input_path` check made when watching starts;
// matching it to a watched folder is left to `stop_watching`.
ToolOutcome tool_unwatch_directory(ToolCallContext& ctx, params::UnwatchDirectoryParams record) {
  auto stopped =
      watcher::stop_watching(*ctx.server.state()->watchers, std::filesystem::path(record.path));
  if (!stopped) return error_tool_result(std::move(stopped).error());
  return json_tool_result(std::move(*stopped));
}

}  // namespace rurezor::server
