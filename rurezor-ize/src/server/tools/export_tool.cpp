// `export`: the rows of a query or a table written to a file by the engine, or
// a whole database copied into a new database file.

#include "export/export.hpp"
#include "paths/paths.hpp"
#include "platform/mcp/json_rpc.hpp"
#include "server/gates/statement_gate.hpp"
#include "server/tools/output_guard.hpp"
#include "server/tools/tool_bodies.hpp"
#include "server/tools/tool_results.hpp"

namespace rurezor::server {

namespace {

using errors::ErrorCode;
using errors::McpError;

// Makes a name fit between double quotes in SQL: `a"b` becomes `a""b`. The outer quotes are left
// to the caller.
std::string doubled_quotes(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out;
}

// Checks the path and the options, resolves the database, then fills one ExportRequest that the
// gate carries out. The scopes taken on the way stay in force until export_data has returned.
Result<Json> run_export(const StatementCallContext& ctx, EngineView& engine,
                        const params::ExportParams& r) {
  if (auto refused = refuse_open_database_output(ctx.server, engine, r.path, "export"); !refused)
    return std::unexpected(std::move(refused).error());
  if (auto p = paths::prepare_output_path(r.path, "export"); !p)
    return std::unexpected(std::move(p).error());
  std::optional<Json> options;
  // A JSON null counts as no options at all. Another value that is not an object, such as an
  // array, is refused before the database is resolved.
  if (r.format_options && !r.format_options->is_null()) {
    if (!r.format_options->is_object())
      return std::unexpected(
          McpError::make(ErrorCode::SchemaMismatch,
                         fmt::format("export: format_options must be a JSON object, got: {}",
                                     platform::mcp::dump_compact(*r.format_options))));
    options = *r.format_options;
  }
  auto target = ctx.server.resolve_target_database(
      engine, engine::DatabaseTarget::parse(r.database), engine::TargetAccess::Read);
  if (!target) return std::unexpected(std::move(target).error());
  auto gate = ctx.open(engine);
  if (!gate) return std::unexpected(std::move(gate).error());

  exports::ExportRequest request;
  request.path = r.path;
  request.format = r.format;
  request.overwrite = r.overwrite.value_or(true);
  request.format_options = std::move(options);
  request.open_databases = own_database_files(ctx.server, engine);
  const auto& alias = target->alias();
  request.database = alias;
  // The caller's SQL is passed on together with any table name. A table in an aliased database
  // becomes a full SELECT, so alias `db` and table `t` give `SELECT * FROM "db"."public"."t"`.
  // Otherwise only the table name is set, and it may be absent.
  if (r.sql) {
    request.sql = r.sql;
    request.table = r.table;
  } else if (r.table && alias) {
    request.sql = fmt::format("SELECT * FROM \"{}\".\"public\".\"{}\"", doubled_quotes(*alias),
                              doubled_quotes(*r.table));
  } else {
    request.table = r.table;
  }
  // Every format but a new database file only reads: its query runs
  // read-only in the engine.
  std::optional<engine::ReadOnlyScope> read_only;
  // Held in an optional because the scope is conditional yet must outlive this `if`.
  if (request.format != "orvan") read_only.emplace(gate->read_only());
  std::optional<engine::SearchPathGuard> scope;
  // Only the caller's own SQL needs the search path, as the SELECT built above names its database
  // in full.
  if (r.sql && alias) {
    auto guard = gate->scope_search_path(*alias);
    if (!guard) return std::unexpected(std::move(guard).error());
    scope.emplace(std::move(*guard));
  }
  auto exported = gate->export_data(request);
  if (!exported) return std::unexpected(std::move(exported).error());
  // These names refer into `exported`, which must stay alive and unmoved while the answer is
  // built.
  const auto& [stats, rows] = *exported;
  Json out = Json::object();
  out["output_path"] = stats.output_path;
  out["rows"] = rows;
  out["file_size_bytes"] = stats.file_size_bytes;
  out["stats"] = stats.to_json();
  return out;
}

}  // namespace

ToolOutcome tool_export(StatementCallContext& ctx, params::ExportParams record) {
  return tools::answer(ctx.server.with_engine(
      [&](EngineView& engine) -> Result<Json> { return run_export(ctx, engine, record); }));
}

}  // namespace rurezor::server
