// `save_query` and `delete_query`. The engine is taken only when the store
// lives in the persistent database.

#include "server/gates/saved_query_gate.hpp"
#include "server/tools/tool_bodies.hpp"
#include "server/tools/tool_results.hpp"
#include "sql/statement_analyzer.hpp"
#include "subscriptions/subscriptions.hpp"

namespace rurezor::server {

namespace {

using errors::ErrorCode;
using errors::McpError;

std::string definition_uri(std::string_view name) {
  return "orvan://queries/" + std::string(name) + "/definition";
}

std::string result_uri(std::string_view name) {
  return "orvan://queries/" + std::string(name) + "/result";
}

// Runs one store operation: inside the engine frame when the store needs the
// engine, directly (no lock, no log) when it keeps its queries in memory.
template <class T, class Op>
Result<T> with_store(const SavedQueryCallContext& ctx, Op&& op) {
  // Opening can fail on either path; the error then returns before `op` runs. The gate is a local,
  // so `op` must not keep a reference to it.
  if (!SavedQueryGate::needs_engine(ctx.server)) {
    auto gate = ctx.open_without_engine();
    if (!gate) return std::unexpected(std::move(gate).error());
    return op(*gate);
  }
  // The return type is spelled out because the branches return different types, `std::unexpected`
  // and the result of `op`.
  return ctx.server.with_engine([&](EngineView& engine) -> Result<T> {
    auto gate = ctx.open(engine);
    if (!gate) return std::unexpected(std::move(gate).error());
    return op(*gate);
  });
}

}  // namespace

ToolOutcome tool_save_query(SavedQueryCallContext& ctx, params::SaveQueryParams record) {
  // Checked before the store is opened, so refused SQL never takes the engine slot.
  if (engine::classify_statement(record.sql) != engine::StatementKind::ReadOnly)
    return error_tool_result(McpError::make(
        ErrorCode::SqlError,
        "save_query only accepts read-only SQL (SELECT / WITH / EXPLAIN / SHOW / VALUES). Use the "
        "execute tool for DDL/DML, not save_query."));
  if (record.name.empty())
    return error_tool_result(
        McpError::make(ErrorCode::InvalidArgument, "Saved query name must not be empty."));
  // The time is taken once, so the stored record and the `created_at` in the answer agree.
  saved_queries::SavedQuery query{record.name, record.sql, record.description,
                                  table_catalog::now_utc()};
  auto saved = with_store<bool>(ctx, [&](SavedQueryGate& store) -> Result<bool> {
    if (auto ok = store.save(query); !ok) return std::unexpected(std::move(ok).error());
    return true;
  });
  if (!saved) return error_tool_result(std::move(saved).error());
  // Sent only after the store has accepted the query and `with_store` has returned, so no engine
  // slot taken there is still held.
  subscriptions::notify_resource_list_changed(*ctx.server.state()->subscriptions);
  Json out = Json::object();
  out["saved"] = true;
  out["name"] = record.name;
  out["resources"] = Json::array({definition_uri(record.name), result_uri(record.name)});
  out["created_at"] = table_catalog::rfc3339(query.created_at);
  return json_tool_result(std::move(out));
}

ToolOutcome tool_delete_query(SavedQueryCallContext& ctx, params::DeleteQueryParams record) {
  auto deleted = with_store<bool>(
      ctx, [&](SavedQueryGate& store) -> Result<bool> { return store.remove(record.name); });
  // Two different tests: `!deleted` means the store failed, while `*deleted` says whether the name
  // existed. An unknown name is therefore a success with `deleted: false`, and sends no notice.
  if (!deleted) return error_tool_result(std::move(deleted).error());
  if (*deleted) {
    auto& subs = *ctx.server.state()->subscriptions;
    subscriptions::notify_resource_list_changed(subs);
    // Those subscribed to either URI of the removed query are told as well, not just those
    // following the list.
    subscriptions::notify_resource_updated(subs, definition_uri(record.name));
    subscriptions::notify_resource_updated(subs, result_uri(record.name));
  }
  Json out = Json::object();
  out["deleted"] = *deleted;
  out["name"] = record.name;
  return json_tool_result(std::move(out));
}

}  // namespace rurezor::server
