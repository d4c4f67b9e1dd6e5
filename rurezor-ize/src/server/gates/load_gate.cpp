/*
 * Carries out loads on the workspace engine, records them in the table catalog, and answers
 * queries over data that is loaded only for one call. Such a query goes through load, rewrite,
 * read-only run and drop, all on the engine's one connection. Errors come back as results, except
 * that a failed catalog record only yields a notice.
 */
#include "server/gates/load_gate.hpp"

#include <fmt/format.h>

#include "engine/engine.hpp"
#include "errors/logged_error.hpp"
#include "ingest/engine_runner.hpp"
#include "orvandb/names.hpp"
#include "platform/log/log.hpp"
#include "server/sql_layout.hpp"
#include "server/tools/ingest_support.hpp"
#include "sql/statement_analyzer.hpp"
#include "table_catalog/table_catalog.hpp"

namespace rurezor::server {

namespace {

using errors::ErrorCode;
using errors::McpError;

auto logger() {
  return platform::log::get("orvandb_mcp");
}

}  // namespace

Result<ingest::IngestResult> LoadGate::load(const ingest::LoadRequest& request,
                                            const ingest::PlanLoad& plan) {
  return ingest::load_on_engine(engine_, request, plan);
}

Result<ingest::IngestResult> LoadGate::load_iceberg(const paths::CheckedPath& path,
                                                    const iceberg::IcebergLoadRequest& request) {
  return iceberg::load_iceberg(engine_, path, request);
}

std::optional<std::string> LoadGate::record_load(std::string_view table, std::string_view load_tool,
                                                 const std::optional<std::string>& load_params,
                                                 std::uint64_t row_count,
                                                 const engine::ResolvedTarget& target) {
  const auto label = server_.client_label();
  std::optional<std::int64_t> rows;
  // The catalog takes a signed count, so a larger one is recorded as absent instead of wrapping to
  // a negative: 9223372036854775807 is kept, 9223372036854775808 leaves rows empty.
  if (row_count <= static_cast<std::uint64_t>(INT64_MAX))
    rows = static_cast<std::int64_t>(row_count);
  auto recorded = table_catalog::record_load(engine_, table, load_tool, load_params, rows, true,
                                             target.alias_view(), label);
  if (!recorded) {
    logger()->warn(
        "failed to update _table_catalog after ingest table={:?} target_db={:?} err={:?}", table,
        target.label(), errors::logged(recorded.error()));
    return tools::catalog_gap_notice(table, recorded.error());
  }
  return std::nullopt;
}

Result<Json> LoadGate::query_over_temp_table(std::string_view sql, std::string_view table,
                                             const TempLoad& load) {
  const std::string temp = tools::query_temp_table_name(table);
  ingest::LoadRequest request;
  request.table = temp;
  request.mode = ingest::LoadMode::Replace;
  // The table is the tool's own, in the ephemeral primary: it is loaded
  // even in a read-only session, and dropped the same way.
  auto loaded = [&] {
    // The false lifts read-only for this block alone; the scope ends with the lambda, before the
    // query runs.
    const engine::ReadOnlyScope writable(engine_.connection(), false);
    return load(request);
  }();
  const auto drop = [&] {
    const engine::ReadOnlyScope writable(engine_.connection(), false);
    // Whatever happened, no temporary table is left behind; a failed drop is ignored.
    if (!engine_.connection().is_desynchronized())
      (void)engine_.execute(
          fmt::format("DROP TABLE IF EXISTS {}", orvandb::names::quote_identifier(temp)));
  };
  // A failed load may already have created the table, so the drop comes before the error is
  // returned.
  if (!loaded) {
    drop();
    return std::unexpected(std::move(loaded).error());
  }
  const std::string rewritten = tools::rewrite_table_references(sql, table, temp);
  auto rows = [&]() -> Result<engine::Rows> {
    // The check is made on the rewritten text, since that is what the engine will run, and a
    // refusal still passes through the drop below.
    if (engine::classify_statement(rewritten) != engine::StatementKind::ReadOnly)
      return std::unexpected(
          McpError::make(ErrorCode::SqlError, "The rewritten query is no longer read-only."));
    // This scope closes when the lambda returns, so the drop that follows opens its writable scope
    // on its own and not inside this one.
    const engine::ReadOnlyScope read_only(engine_.connection());
    return engine_.query_json(rewritten);
  }();
  // The rows are already held in memory, so the table can go before the outcome is looked at,
  // which covers success and failure alike.
  drop();
  if (!rows) return std::unexpected(std::move(rows).error());
  Json result = Json::array();
  for (auto& row : *rows) result.push_back(std::move(row));
  Json out = Json::object();
  // The answer shows the caller's own SQL, so the temporary table's name does not appear in it.
  out["sql"] = format_sql(sql);
  out["result"] = std::move(result);
  out["stats"] = loaded->stats.to_json();
  return out;
}

Result<std::string> LoadGate::endpoint() const {
  return engine_.endpoint();
}

const std::filesystem::path& LoadGate::primary_file() const {
  return engine_.scratch_path();
}

const std::optional<std::filesystem::path>& LoadGate::persistent_file() const {
  return engine_.persistent_path();
}

}  // namespace rurezor::server
