// A statement prepared in the engine: its result columns planned for the
// encoders (cast to text where they cannot write them), counted answers and
// status tables told apart, and the plans kept of repeated queries.

#include <cstddef>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/handles.hpp"
#include "server/session/command_tag.hpp"
#include "server/session/result_columns.hpp"
#include "server/session/session_state.hpp"
#include "sql/quote.hpp"
#include "sql/writes_nothing.hpp"

namespace orvand::server::session {

namespace {

// Values the encoders cannot write go out as the engine's own text: a query
// is wrapped and those columns cast. Where that cannot be, and for the
// statements that are no query, the columns are sent as NULLs.
void cast_unwritten_columns(duckdb_connection conn, duckdb_statement_type stype,
                            const std::string& sql, engine::PreparedOwner& stmt,
                            std::vector<encode::ColumnPlan>& plans,
                            std::vector<encode::ColumnPlan>& columns) {
  if (stype == DUCKDB_STATEMENT_TYPE_SELECT) {
    std::string wrapped = "SELECT ";
    for (std::size_t i = 0; i < plans.size(); ++i) {
      if (i) wrapped += ", ";
      const std::string ref = fmt::format("#{}", i + 1);
      wrapped += plans[i].cast_to_text ? fmt::format("CAST({} AS VARCHAR)", ref) : ref;
      wrapped += " AS ";
      wrapped += sql::quote_identifier(fmt::format("c{}", i + 1));
    }
    wrapped += " FROM (" + sql + "\n) AS __orvan_cast";
    engine::PreparedOwner cast;
    if (duckdb_prepare(conn, wrapped.c_str(), cast.out()) == DuckDBSuccess) {
      stmt = std::move(cast);
      columns = prepared_columns(stmt.get());
      return;
    }
  }
  for (auto& plan : plans)
    if (plan.cast_to_text) plan.kind = encode::CellKind::Null;
}

// Whether the statement's one column is the count of rows it changed, sent
// in its CommandComplete tag rather than as a row.
bool answers_count(const engine::Run& run, duckdb_statement_type stype,
                   duckdb_prepared_statement stmt, const std::vector<encode::ColumnPlan>& plans) {
  bool counted_class = run.cls == StatementClass::Insert || run.cls == StatementClass::Update ||
                       run.cls == StatementClass::Delete || run.cls == StatementClass::Merge ||
                       run.cls == StatementClass::Copy || run.cls == StatementClass::Ddl ||
                       run.cls == StatementClass::CreateAs;
  bool counted_type = stype == DUCKDB_STATEMENT_TYPE_INSERT ||
                      stype == DUCKDB_STATEMENT_TYPE_UPDATE ||
                      stype == DUCKDB_STATEMENT_TYPE_DELETE ||
                      stype == DUCKDB_STATEMENT_TYPE_COPY || stype == DUCKDB_STATEMENT_TYPE_CREATE;
  return (counted_class || counted_type) && plans.size() == 1 &&
         plans[0].kind == encode::CellKind::Int64 && engine_column_name(stmt, 0) == "Count" &&
         !run.returning && !has_word(run.sql, "RETURNING");
}

}  // namespace

// Prepares run.sql; returns a non-empty text (already sent) on failure.
std::string Session::prepare_engine(Prepared& p, engine::Run run,
                                    std::span<const std::uint32_t> declared) {
  close_open_stream();
  // Read before the statement is planned: a change made meanwhile leaves
  // the plan made now unkept.
  const std::uint64_t generation = server_.engine().plan_generation();
  if (declared.empty() && take_kept_plan(p, run, generation)) return {};
  duckdb_prepared_statement raw = nullptr;
  duckdb_state st = duckdb_prepare(conn_.get(), run.sql.c_str(), &raw);
  engine::PreparedOwner stmt(raw);
  if (st != DuckDBSuccess) {
    if (run.kept) {
      // The kept answer could not be given (the engine cut its own work
      // short, or what it was made from changed): the statement that
      // computes it runs instead, on this session's connection; the kept
      // answer's failure is no failure of the statement.
      (void)scope_->take_failed_in_engine();
      stmt = engine::PreparedOwner();
      run.sql = run.kept->sql;
      run.kept.reset();
      return prepare_engine(p, std::move(run), declared);
    }
    const char* e = raw ? duckdb_prepare_error(raw) : nullptr;
    std::string text = e ? e : "could not prepare the statement";
    send_mapped(DUCKDB_ERROR_INVALID, text);
    return text;
  }
  if (!resolve_parameters(stmt, run.sql, declared)) return "parameter type";
  idx_t ncols = duckdb_prepared_statement_column_count(stmt.get());
  if (ncols > kMaxResultColumns) {
    send_error(state::kTooManyColumns, "target lists can have at most 32767 entries");
    return "too many columns";
  }
  std::vector<encode::ColumnPlan> plans;
  std::vector<encode::ColumnPlan> columns;
  bool needs_cast = false;
  for (idx_t i = 0; i < ncols; ++i) {
    const engine::LogicalTypeOwner t(duckdb_prepared_statement_column_logical_type(stmt.get(), i));
    columns.push_back(encode::plan_column(t.get(), engine_column_name(stmt.get(), i)));
    plans.push_back(columns.back());
    plans.back().name = scope_->column_name(columns.back().name);
    needs_cast = needs_cast || plans.back().cast_to_text;
  }
  duckdb_statement_type stype = duckdb_prepared_statement_type(stmt.get());
  if (stype != DUCKDB_STATEMENT_TYPE_SELECT) plans_may_change();
  if (refuse_statement_type(stype, run)) return "read-only";
  if (needs_cast) cast_unwritten_columns(conn_.get(), stype, run.sql, stmt, plans, columns);
  if (answers_count(run, stype, stmt.get(), plans)) p.count_result = true;
  if (!p.count_result && stype != DUCKDB_STATEMENT_TYPE_SELECT &&
      stype != DUCKDB_STATEMENT_TYPE_EXPLAIN && run.cls != StatementClass::Select && ncols == 1) {
    // DROP, SET and the like answer with a one-column status table that
    // is no result for the client.
    if (engine_column_name(stmt.get(), 0) == "Success") plans.clear();
  }
  p.kind = Prepared::Kind::Engine;
  p.writes_nothing = scope_->read_only() && sql::writes_nothing(run.sql);
  p.nparams = duckdb_nparams(stmt.get());
  p.stmt = std::make_shared<engine::PreparedOwner>(std::move(stmt));
  p.kept_plan.reset();
  describe_parameters(p, declared);
  p.plans = std::move(plans);
  p.columns = std::move(columns);
  p.run = std::move(run);
  if (stype == DUCKDB_STATEMENT_TYPE_SELECT && !needs_cast && declared.empty())
    keep_plan(p, generation);
  return {};
}

namespace {
// A query whose plan may be kept, as far as the shim's outcome tells.
bool may_keep(const engine::Run& run) {
  return run.cls == StatementClass::Select && !run.kept && !run.copy_in && !run.copy_to_arrow &&
         !run.output && !run.map_text_cells && PlanCache::keeps_text(run.sql);
}
}  // namespace

bool Session::take_kept_plan(Prepared& p, engine::Run& run, std::uint64_t generation) {
  if (!may_keep(run)) return false;
  auto kept = kept_plans_.find(run.sql, generation);
  if (!kept) return false;
  p.kind = Prepared::Kind::Engine;
  p.stmt = kept->stmt;
  p.plans = kept->plans;
  p.columns = kept->columns;
  p.count_result = false;
  p.writes_nothing = kept->writes_nothing;
  p.nparams = 0;
  p.param_types.clear();
  p.param_oids.clear();
  p.kept_plan = std::move(kept);
  p.run = std::move(run);
  return true;
}

void Session::keep_plan(const Prepared& p, std::uint64_t generation) {
  if (p.nparams != 0 || p.count_result || !p.run || !may_keep(*p.run)) return;
  if (!kept_plans_.seen_again(p.run->sql)) return;
  // A failed EXPLAIN would end the client's transaction (or the read-only
  // pin's): checked only outside one.
  if (tx_ != Tx::Idle || ro_internal_) return;
  // The plan's steps decide: EXPLAIN plans the statement again (once).
  engine::ResultOwner r;
  const std::string explain = "EXPLAIN (FORMAT JSON) " + p.run->sql;
  if (duckdb_query(conn_.get(), explain.c_str(), r.out()) != DuckDBSuccess) return;
  if (duckdb_column_count(r.get()) < 2 || duckdb_row_count(r.get()) < 1) return;
  char* text = duckdb_value_varchar(r.get(), 1, 0);
  if (text == nullptr) return;
  const std::vector<std::string> steps = PlanCache::explain_steps(text);
  duckdb_free(text);
  if (!PlanCache::kept_steps(steps)) return;
  auto kept = std::make_shared<KeptPlan>();
  kept->stmt = p.stmt;
  kept->plans = p.plans;
  kept->columns = p.columns;
  kept->writes_nothing = p.writes_nothing;
  kept->generation = generation;
  kept_plans_.keep(p.run->sql, std::move(kept));
}

void Session::plans_may_change() {
  server_.engine().plans_may_change();
  plans_changed_ = true;
}

}  // namespace orvand::server::session
