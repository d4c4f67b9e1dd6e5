#include "ingest/engine_runner.hpp"

#include <optional>
#include <type_traits>

#include "ingest/json_rows_road.hpp"
#include "ingest/merge.hpp"
#include "ingest/row_counts.hpp"
#include "orvandb/arrow_inserter.hpp"
#include "orvandb/names.hpp"
#include "schema/overrides.hpp"

namespace rurezor::ingest {
namespace {

using errors::ErrorCode;

Expected<std::uint64_t> send_statement(orvandb::Connection& conn, std::string_view sql) {
  auto r = conn.execute_command(sql);
  if (!r) return std::unexpected(engine::to_mcp_error(std::move(r).error()));
  return *r;
}

// The batches through one COPY into the table `definition` describes.
Expected<std::uint64_t> copy_into(orvandb::Connection& conn,
                                  const orvandb::TableDefinition& definition,
                                  const BatchSource& batches) {
  auto inserter = orvandb::ArrowInserter::make(conn, definition);
  if (!inserter) return std::unexpected(engine::to_mcp_error(std::move(inserter).error()));
  for (;;) {
    auto batch = batches.next();
    if (!batch) return std::unexpected(std::move(batch).error());
    if (!*batch) break;
    if (auto sent = inserter->insert_batch(**batch); !sent)
      return std::unexpected(engine::to_mcp_error(std::move(sent).error()));
  }
  auto rows = std::move(*inserter).execute();
  if (!rows) return std::unexpected(engine::to_mcp_error(std::move(rows).error()));
  return *rows;
}

// The COPY's definition is the one the engine reports for the table just
// made, read by its bare name (the search path points at its database).
// An append's COPY names only the file's own columns, in the file's order,
// as the pooled loads do.
Expected<std::uint64_t> copy_batches(engine::Engine& engine, orvandb::Connection& conn,
                                     std::string_view table, const BatchSource& batches,
                                     const Columns* file_columns) {
  auto definition = [&]() -> Expected<orvandb::TableDefinition> {
    if (file_columns) return schema::build_column_defs(table, *file_columns);
    auto read = engine.table_definition(orvandb::names::quote_identifier(table));
    if (!read) return std::unexpected(engine::to_mcp_error(std::move(read).error()));
    return std::move(*read);
  }();
  if (!definition) return std::unexpected(std::move(definition).error());
  return copy_into(conn, *definition, batches);
}

// The JSON rows into `table` (a made table, named as the statements name
// it): its definition read back, then the rows on the road `JsonRowsRoad`
// takes, the INSERTs counted as the rows each statement carried.
Expected<std::uint64_t> send_json_rows(engine::Engine& engine, orvandb::Connection& conn,
                                       const JsonRowsStep& step,
                                       std::span<const InferredColumn> columns) {
  auto definition = engine.table_definition(step.table);
  if (!definition) return std::unexpected(engine::to_mcp_error(std::move(definition).error()));
  auto road = JsonRowsRoad::take(*definition, columns, step);
  if (!road) return std::unexpected(std::move(road).error());
  if (const auto* copied = road->copy_definition())
    return copy_into(conn, *copied, road->batches());
  std::uint64_t inserted = 0;
  for (;;) {
    auto insert = road->next_insert();
    if (!insert) return std::unexpected(std::move(insert).error());
    if (!*insert) return inserted;
    if (auto r = send_statement(conn, (*insert)->sql); !r) return r;
    inserted += (*insert)->rows;
  }
}

// Inside the transaction. The columns are checked here, after BEGIN, as the
// engine's table creation always has.
Expected<std::uint64_t> carry_out(engine::Engine& engine, orvandb::Connection& conn,
                                  const LoadRequest& request, const LoadPlan& plan) {
  if (plan.creates_from_columns) {
    if (auto ok = check_table_columns(plan.result.columns); !ok)
      return std::unexpected(std::move(ok).error());
  }
  for (const auto& statement : plan.create) {
    if (auto made = send_statement(conn, statement); !made)
      return std::unexpected(std::move(made).error());
  }
  if (plan.widens_target) {
    // A table that is not there (a Parquet append makes none) is left to the
    // data step to report.
    if (auto definition = engine.table_definition(qualified_table_name(request))) {
      if (auto added = engine.add_columns(request.database, request.table,
                                          missing_columns(*definition, plan.result.columns));
          !added)
        return std::unexpected(std::move(added).error());
    }
  }
  return std::visit(
      [&](const auto& step) -> Expected<std::uint64_t> {
        using Step = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<Step, StatementStep>) {
          return send_statement(conn, step.sql);
        } else if constexpr (std::is_same_v<Step, JsonRowsStep>) {
          return send_json_rows(engine, conn, step, plan.result.columns);
        } else {
          return copy_batches(engine, conn, request.table, step.batches,
                              plan.widens_target ? &plan.result.columns : nullptr);
        }
      },
      plan.data);
}

Expected<std::uint64_t> recount(engine::Engine& engine, const Recount& count) {
  auto counted = engine.query_json(count.sql);
  if (!counted) return std::unexpected(std::move(counted).error());
  auto n = count_field(*counted);
  if (!n) return std::unexpected(count.unread());
  return *n;
}

}  // namespace

Expected<IngestResult> load_on_engine(engine::Engine& engine, const LoadRequest& request,
                                      const PlanLoad& plan_load) {
  if (request.is_merge()) {
    return merge_via_temp_table(engine, request, [&](const LoadRequest& temp) {
      return load_on_engine(engine, temp, plan_load);
    });
  }
  auto plan = plan_load(request);
  if (!plan) return std::unexpected(std::move(plan).error());
  auto rows = [&]() -> Expected<std::uint64_t> {
    // The batch COPY names its table bare: the engine's connection resolves
    // bare names in the primary database until told otherwise.
    std::optional<engine::SearchPathGuard> guard;
    if (std::holds_alternative<BatchCopyStep>(plan->data) && request.database) {
      auto scoped = engine.scope_search_path(*request.database);
      if (!scoped) return std::unexpected(std::move(scoped).error());
      guard.emplace(std::move(*scoped));
    }
    return engine.with_transaction(
        [&](orvandb::Connection& conn) { return carry_out(engine, conn, request, *plan); });
  }();
  if (!rows) return std::unexpected(std::move(rows).error());
  if (plan->recount) {
    rows = recount(engine, *plan->recount);
    if (!rows) return std::unexpected(std::move(rows).error());
  }
  return finish_plan(std::move(*plan), *rows);
}

}  // namespace rurezor::ingest
