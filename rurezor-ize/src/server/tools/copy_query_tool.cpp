// `copy_query`: one read-only query's rows into a table of the primary or of
// a writable attachment, optionally reading databases attached for this call
// only. Every argument check runs before the engine is taken.

#include "engine/routing.hpp"
#include "errors/engine_error_classifier.hpp"
#include "errors/logged_error.hpp"
#include "ingest/load_mode.hpp"
#include "orvandb/names.hpp"
#include "platform/log/log.hpp"
#include "platform/sql/lexer.hpp"
#include "platform/text/ascii.hpp"
#include "server/gates/attach_gate.hpp"
#include "server/sql_layout.hpp"
#include "server/tools/attach_tools.hpp"
#include "server/tools/change_notices.hpp"
#include "server/tools/elapsed.hpp"
#include "server/tools/ingest_support.hpp"
#include "server/tools/load_target.hpp"
#include "server/tools/tool_bodies.hpp"
#include "server/tools/tool_results.hpp"
#include "sql/sql_util.hpp"
#include "sql/statement_analyzer.hpp"
#include "subscriptions/subscriptions.hpp"

namespace rurezor::server {

namespace {

using errors::ErrorCode;
using errors::McpError;

// The logger is fetched on the first call and kept in a function-local static, whose
// initialization the language makes thread-safe.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = platform::log::get("orvandb_mcp::copy_query");
  return log;
}

using ingest::LoadMode;

// Everything the engine step needs, filled by tool_copy_query beforehand. `target` keeps its
// default value when the copy goes to the primary.
struct CopyPlan {
  params::CopyQueryParams record;
  LoadMode mode = LoadMode::Create;
  engine::ResolvedTarget target;
  std::vector<attach::AttachRequest> temporary;
  std::optional<std::string> load_params;
};

// Counts the whole table, not the rows just added: appending 5 rows to a table of 10 reports 15.
// The copy is already done by then, so a failed or unreadable count gives 0 instead of an error.
std::int64_t count_rows(CopyGate& ws, const std::string& name) {
  auto rows = ws.query_json(fmt::format("SELECT COUNT(*) AS cnt FROM {}", name));
  if (!rows || rows->empty()) return 0;
  auto it = rows->front().find("cnt");
  if (it == rows->front().end()) return 0;
  // Unsigned values are tested first because is_number_integer is also true for them. One above
  // INT64_MAX gives 0 here, and a negative signed value becomes 0 below.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(v) : 0;
  }
  if (it->is_number_integer()) return std::max<std::int64_t>(0, it->get<std::int64_t>());
  return 0;
}

// Does the copy itself, with the temporary attachments already in place. Whether the target exists
// is settled first, because create and append need opposite answers.
Result<Json> copy_rows(CopyGate& ws, const CopyPlan& plan) {
  const auto& r = plan.record;
  const std::string db = plan.target.alias().value_or(ws.primary_alias());
  const std::string target_name =
      qualified_target_table(ws.primary_alias(), plan.target.alias(), r.target_table);
  bool exists = true;
  // LIMIT 0 returns no rows but still fails when the table is missing. Only that error means the
  // target does not exist; a different one ends the copy before anything is changed.
  if (auto probe = ws.query_json(fmt::format("SELECT 1 FROM {} LIMIT 0", target_name)); !probe) {
    if (!errors::is_missing_table(probe.error())) return std::unexpected(std::move(probe).error());
    exists = false;
  }
  const auto started = std::chrono::steady_clock::now();
  if (plan.mode == LoadMode::Create) {
    if (exists)
      return std::unexpected(McpError::make(
          ErrorCode::InvalidArgument,
          fmt::format("Target '{}' already exists. Use mode='append' to add rows or mode='replace' "
                      "to drop and recreate.",
                      r.target_table)));
    // The caller's SQL is placed directly after AS, which works because tool_copy_query let
    // through only SELECT, WITH and VALUES. The INSERT below relies on the same check.
    if (auto ok = ws.execute(fmt::format("CREATE TABLE {} AS {}", target_name, r.sql)); !ok)
      return std::unexpected(std::move(ok).error());
  } else if (plan.mode == LoadMode::Append) {
    if (!exists)
      return std::unexpected(McpError::make(
          ErrorCode::InvalidArgument,
          fmt::format(
              "Target '{}' does not exist. Use mode='create' to create it from the query or "
              "mode='replace' to drop and recreate.",
              r.target_table)));
    if (auto ok = ws.execute(fmt::format("INSERT INTO {} {}", target_name, r.sql)); !ok)
      return std::unexpected(std::move(ok).error());
  } else {
    // Replace accepts both an existing and a missing target, so `exists` is not consulted. The
    // database and table names are passed separately here, not as the quoted name.
    if (auto ok = ws.replace_table_with_query(db, r.target_table, r.sql); !ok)
      return std::unexpected(std::move(ok).error());
  }
  const std::uint64_t elapsed = tools::elapsed_ms_since(started);
  // Counted after the elapsed time is taken, so the count is not part of `elapsed_ms`.
  const std::int64_t rows = count_rows(ws, target_name);
  Json out = Json::object();
  out["target_table"] = r.target_table;
  out["target_database"] = plan.target.label();
  out["mode"] = std::string(ingest::to_string(plan.mode));
  out["row_count"] = rows;
  Json stats = Json::object();
  stats["operation"] = "copy_query";
  stats["elapsed_ms"] = elapsed;
  out["stats"] = std::move(stats);
  return out;
}

// Wraps copy_rows in the temporary attachments: attach in order, copy, then detach whether or not
// the copy succeeded. If the third attachment fails, the first two are detached and no copy is
// tried.
Result<Json> run_in_engine(CopyGate& ws, const CopyPlan& plan) {
  std::vector<std::string> attached;
  for (const auto& request : plan.temporary) {
    auto a = ws.attach(request);
    if (!a) {
      // The results are dropped because the attach error is the one the caller needs to see.
      for (const auto& alias : attached) (void)ws.detach(alias);
      return std::unexpected(std::move(a).error());
    }
    // The alias kept is the one the attach returned, and the detaching below uses it.
    attached.push_back(a->alias);
  }
  auto result = copy_rows(ws, plan);
  for (const auto& alias : attached) {
    // A failed detach is only logged, so it does not change the result of the copy. The alias's
    // catalog is forgotten only once the detach has succeeded.
    if (auto d = ws.detach(alias); !d)
      logger()->warn("failed to detach temp attachment after copy_query alias={} err={}", alias,
                     errors::logged(d.error()));
    else
      ws.forget_catalog(alias);
  }
  if (result && plan.target.is_primary()) {
    // Copies into the primary are recorded where the load tools record them.
    const auto rows = (*result)["row_count"].get<std::int64_t>();
    // The rows are already in the table at this point, so a failure to record them adds
    // `catalog_warning` to a successful answer instead of turning it into an error.
    if (auto rec = ws.record_copy(plan.record.target_table, plan.load_params, rows); !rec) {
      logger()->warn("failed to record copy_query in the table catalog table={} err={}",
                     plan.record.target_table, errors::logged(rec.error()));
      (*result)["catalog_warning"] =
          tools::catalog_gap_notice(plan.record.target_table, rec.error());
    }
  }
  return result;
}

}  // namespace

std::string qualified_target_table(std::string_view primary_alias,
                                   const std::optional<std::string>& alias,
                                   std::string_view table) {
  return sql_util::public_table_name(alias ? std::string_view(*alias) : primary_alias, table);
}

// Builds a CopyPlan from the arguments, runs it inside with_engine, then notifies subscribers. A
// refused or failed call returns before the notices, so they follow only a successful copy.
ToolOutcome tool_copy_query(CopyCallContext& ctx, params::CopyQueryParams record) {
  const OrvanDbServer& server = ctx.server;
  const auto mode = ingest::parse_load_mode(
      "copy_query", record.mode, {LoadMode::Create, LoadMode::Append, LoadMode::Replace});
  if (!mode) return error_tool_result(mode.error());
  if (auto refused = tools::refuse_system_target("copy_query", record.target_table))
    return error_tool_result(std::move(*refused));
  // Uppercased so that `select` and `Select` pass the comparison below.
  const std::string keyword = platform::ascii_upper(platform::sql::first_word(record.sql));
  // Both tests are needed. EXPLAIN and SHOW may be read-only but cannot supply rows to CREATE
  // TABLE AS or INSERT, while WITH can also introduce a statement that writes.
  if (engine::classify_statement(record.sql) != engine::StatementKind::ReadOnly ||
      (keyword != "SELECT" && keyword != "WITH" && keyword != "VALUES"))
    return error_tool_result(McpError::make(ErrorCode::SqlError,
                                            "copy_query's `sql` must be a read-only statement "
                                            "(SELECT / WITH / VALUES). Use the execute "
                                            "tool for raw DDL/DML."));
  CopyPlan plan;
  plan.mode = *mode;
  // A target other than the primary must be in the attachment registry and marked writable. A
  // temporary attachment of this call does not count, since those are attached later.
  if (const auto target = engine::DatabaseTarget::parse(record.target_database);
      !target.is_primary()) {
    const std::string alias = target.alias({});
    auto found = server.state()->attachments->get(alias);
    if (!found)
      return error_tool_result(McpError::make(
          ErrorCode::InvalidArgument,
          fmt::format("target_database '{}' is not attached. Call attach_database first.", alias)));
    if (!found->writable)
      return error_tool_result(McpError::make(
          ErrorCode::InvalidArgument,
          fmt::format(
              "target_database '{}' was attached read-only. Re-attach with writable:true to "
              "use it as a copy target.",
              alias)));
    plan.target = engine::ResolvedTarget::database(alias);
  }
  if (record.temp_attach) {
    // The requests keep the caller's order, and the first refused one ends the call while nothing
    // has been attached yet.
    for (const auto& entry : *record.temp_attach) {
      auto request = checked_attach_request(entry, server.read_only(), /*temporary=*/true);
      if (!request) return error_tool_result(std::move(request).error());
      plan.temporary.push_back(std::move(*request));
    }
  }
  {
    // The arguments as JSON text, stored with the catalog record of a copy into the primary. This
    // reads `record`, so it has to stay ahead of the move below.
    Json params = Json::object();
    params["mode"] = record.mode;
    params["target_database"] =
        record.target_database ? Json(*record.target_database) : Json(nullptr);
    params["target_table"] = record.target_table;
    params["sql"] = format_sql(record.sql);
    // The replace handler substitutes invalid UTF-8 in the SQL or the names; the default handler
    // would throw.
    plan.load_params =
        params.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  // From here on `record` is moved from, and later code must read `plan.record`.
  plan.record = std::move(record);
  // The gate is local to the lambda, so it is gone before the notices below are sent.
  auto answer = server.with_engine([&](EngineView& engine) -> Result<Json> {
    auto gate = ctx.open(engine);
    if (!gate) return std::unexpected(std::move(gate).error());
    return run_in_engine(*gate, plan);
  });
  if (!answer) return error_tool_result(std::move(answer).error());
  // The table's own resources are announced only for the primary, while the workspace notice
  // follows a copy into any database. An append creates no table, so it leaves the resource list
  // alone.
  if (plan.target.is_primary()) notify_after_ingest(server, plan.record.target_table);
  notify_workspace_changed(server);
  if (plan.mode != LoadMode::Append)
    subscriptions::notify_resource_list_changed(*server.state()->subscriptions);
  return json_tool_result(std::move(*answer));
}

}  // namespace rurezor::server
