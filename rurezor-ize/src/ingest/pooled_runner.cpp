#include "ingest/pooled_runner.hpp"

#include <fmt/format.h>

#include <optional>
#include <span>
#include <string>

#include "engine/engine.hpp"
#include "engine/table_definition_query.hpp"
#include "errors/logged_error.hpp"
#include "ingest/json_rows_road.hpp"
#include "ingest/pooled_arrow.hpp"
#include "ingest/row_counts.hpp"
#include "orvandb/async_arrow_inserter.hpp"
#include "orvandb/async_transaction.hpp"
#include "orvandb/names.hpp"
#include "platform/log/log.hpp"
#include "schema/overrides.hpp"
#include "sql/sql_util.hpp"

namespace rurezor::ingest {
namespace {

using errors::ErrorCode;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = platform::log::get("orvandb_mcp::ingest");
  return logger;
}

asio::awaitable<Expected<std::uint64_t>> send_statement(orvandb::AsyncConnection& connection,
                                                        std::string_view sql) {
  auto r = co_await connection.execute_command(sql);
  if (!r) co_return std::unexpected(engine::to_mcp_error(std::move(r).error()));
  co_return *r;
}

// The batches through one COPY: the inserter lives inside the transaction's
// steps, so that one whose COPY is still open when a step fails is gone (its
// COPY cancelled) before the ROLLBACK is sent.
asio::awaitable<Expected<std::uint64_t>> copy_batches(orvandb::AsyncConnection& connection,
                                                      const orvandb::TableDefinition& definition,
                                                      const BatchSource& batches) {
  auto inserter = orvandb::AsyncArrowInserter::make(connection, definition);
  if (!inserter) co_return std::unexpected(engine::to_mcp_error(std::move(inserter).error()));
  if (auto sent = co_await stream_batches(*inserter, batches.schema, batches.next); !sent)
    co_return std::unexpected(std::move(sent).error());
  auto rows = co_await std::move(*inserter).execute();
  if (!rows) co_return std::unexpected(engine::to_mcp_error(std::move(rows).error()));
  co_return *rows;
}

// The target's columns, read on the pooled connection (inside the load's
// transaction, so that a table it created is seen).
asio::awaitable<orvandb::Result<orvandb::TableDefinition>> pooled_definition(
    orvandb::AsyncConnection& connection, std::string_view table) {
  auto query = engine::TableDefinitionQuery::of(table);
  if (!query) co_return std::unexpected(std::move(query).error());
  auto results = co_await connection.execute_query(query->sql());
  if (!results) co_return std::unexpected(std::move(results).error());
  for (;;) {
    auto chunk = co_await results->next_chunk();
    if (!chunk) co_return std::unexpected(std::move(chunk).error());
    if (!*chunk) break;
    for (const auto& row : **chunk) query->add(row);
  }
  co_return std::move(*query).finish();
}

// The JSON rows on the road `JsonRowsRoad` takes, the table's definition
// read on the pooled connection; the INSERTs counted by the rows each one
// carried, as on the engine's own connection.
asio::awaitable<Expected<std::uint64_t>> send_json_rows(orvandb::AsyncConnection& connection,
                                                        const JsonRowsStep& step,
                                                        std::span<const InferredColumn> columns) {
  auto definition = co_await pooled_definition(connection, step.table);
  if (!definition) co_return std::unexpected(engine::to_mcp_error(std::move(definition).error()));
  auto road = JsonRowsRoad::take(*definition, columns, step);
  if (!road) co_return std::unexpected(std::move(road).error());
  if (const auto* copied = road->copy_definition()) {
    // A named source, not a temporary inside the co_await: the compiler
    // destroys such a temporary's members twice in a coroutine.
    const BatchSource source = road->batches();
    co_return co_await copy_batches(connection, *copied, source);
  }
  std::uint64_t counted = 0;
  for (;;) {
    auto insert = road->next_insert();
    if (!insert) co_return std::unexpected(std::move(insert).error());
    if (!*insert) co_return counted;
    if (auto r = co_await send_statement(connection, (*insert)->sql); !r) co_return r;
    counted += (*insert)->rows;
  }
}

// Inside the transaction: the create statements, then the data step.
asio::awaitable<Expected<std::uint64_t>> carry_out(
    orvandb::AsyncConnection& connection, const LoadRequest& request, const LoadPlan& plan,
    const std::optional<orvandb::TableDefinition>& copy_definition) {
  for (const auto& statement : plan.create) {
    if (auto made = co_await send_statement(connection, statement); !made) co_return made;
  }
  if (plan.widens_target) {
    // A table that is not there (a Parquet append makes none) is left to the
    // data step to report.
    auto definition =
        co_await pooled_definition(connection, orvandb::names::quote_identifier(request.table));
    const auto added = definition ? missing_columns(*definition, plan.result.columns) : Columns{};
    if (!added.empty()) {
      if (auto ok = check_table_columns(added); !ok)
        co_return std::unexpected(std::move(ok).error());
      if (auto altered = co_await send_statement(
              connection, sql_util::add_columns_statement(
                              orvandb::names::quote_identifier(request.table), added));
          !altered)
        co_return altered;
    }
  }
  if (const auto* step = std::get_if<StatementStep>(&plan.data))
    co_return co_await send_statement(connection, step->sql);
  if (const auto* step = std::get_if<JsonRowsStep>(&plan.data))
    co_return co_await send_json_rows(connection, *step, plan.result.columns);
  co_return co_await copy_batches(connection, *copy_definition,
                                  std::get<BatchCopyStep>(plan.data).batches);
}

// A rollback that fails (the connection is gone, most often) leaves the
// connection for the pool to discard or roll back before it is handed out.
asio::awaitable<Expected<std::uint64_t>> in_transaction(
    orvandb::AsyncConnection& connection, const LoadRequest& request, const LoadPlan& plan,
    const std::optional<orvandb::TableDefinition>& copy_definition) {
  auto tx = co_await orvandb::AsyncTransaction::begin(connection);
  if (!tx) co_return std::unexpected(engine::to_mcp_error(std::move(tx).error()));
  auto done = co_await carry_out(connection, request, plan, copy_definition);
  if (!done) {
    if (auto rolled = co_await tx->rollback(); !rolled)
      log()->warn("rollback after error failed: {}", errors::logged_text(rolled.error().display()));
    co_return std::unexpected(std::move(done).error());
  }
  if (auto committed = co_await tx->commit(); !committed)
    co_return std::unexpected(engine::to_mcp_error(std::move(committed).error()));
  co_return done;
}

// After COMMIT: a failure here is reported although the rows stay loaded.
asio::awaitable<Expected<std::uint64_t>> recount(orvandb::AsyncConnection& connection,
                                                 const Recount& count) {
  auto counted = co_await connection.fetch_one(count.sql);
  if (!counted) co_return std::unexpected(engine::to_mcp_error(std::move(counted).error()));
  auto n = row_count_cell(*counted);
  if (!n) co_return std::unexpected(count.unread());
  co_return *n;
}

}  // namespace

McpError task_join_error(std::string_view description) {
  return McpError::make(ErrorCode::InternalError, fmt::format("Task join error: {}", description));
}

asio::awaitable<Expected<IngestResult>> load_pooled(orvandb::AsyncConnection& connection,
                                                    const LoadRequest& request,
                                                    const PlanLoad& plan_load) {
  if (request.is_merge())
    co_return std::unexpected(McpError::make(
        ErrorCode::InvalidArgument, "Merge loads are not supported on pooled connections"));
  // The target database is first on this connection's search path: the
  // plan names the table bare, whatever database the request names.
  LoadRequest bare = request;
  bare.database.reset();
  auto plan = run_file_task([&] { return plan_load(bare); });
  if (!plan) co_return std::unexpected(std::move(plan).error());
  // The COPY's definition comes from the file's own columns, not from the
  // engine: columns whose types do not parse are refused before BEGIN.
  std::optional<orvandb::TableDefinition> copy_definition;
  if (std::holds_alternative<BatchCopyStep>(plan->data)) {
    auto definition = schema::build_column_defs(request.table, plan->result.columns);
    if (!definition) co_return std::unexpected(std::move(definition).error());
    copy_definition.emplace(std::move(*definition));
  }
  // Checked before BEGIN: a load refused for its columns sends nothing.
  if (plan->creates_from_columns) {
    if (auto ok = check_table_columns(plan->result.columns); !ok)
      co_return std::unexpected(std::move(ok).error());
  }
  auto rows = co_await in_transaction(connection, bare, *plan, copy_definition);
  if (!rows) co_return std::unexpected(std::move(rows).error());
  if (plan->recount) {
    rows = co_await recount(connection, *plan->recount);
    if (!rows) co_return std::unexpected(std::move(rows).error());
  }
  co_return finish_plan(std::move(*plan), *rows);
}

asio::awaitable<Expected<IngestResult>> load_file_pooled(orvandb::AsyncConnection& connection,
                                                         const paths::CheckedPath& path,
                                                         const FileLoadOptions& options,
                                                         const LoadRequest& request) {
  auto plan = run_file_task([&] { return plan_file(path, options); });
  if (!plan) co_return std::unexpected(std::move(plan).error());
  co_return co_await load_pooled(connection, request, *plan);
}

}  // namespace rurezor::ingest
