// Load plans made by hand for the engine runner: the table made from the
// given columns, then rows or record batches sent as a file's plan sends
// them, without a file to read.
#pragma once

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "ingest/engine_runner.hpp"
#include "ingest/json_batches.hpp"
#include "ingest/json_record_feed.hpp"
#include "ingest/load_plan.hpp"
#include "platform/arrow/array.hpp"

namespace rurezor::ingest::testing {

inline LoadPlan table_plan(const LoadRequest& request, const Columns& columns) {
  LoadPlan plan;
  plan.started = std::chrono::steady_clock::now();
  plan.result.columns = columns;
  plan.creates_from_columns = true;
  plan.create = create_table_statements(qualified_table_name(request), columns, request.replaces());
  plan.widens_target = !request.replaces();
  return plan;
}

/// The JSON rows as a JSON file's plan sends them.
inline LoadPlan json_rows_plan(const LoadRequest& request, const Columns& columns,
                               std::vector<Json> rows) {
  LoadPlan plan = table_plan(request, columns);
  auto held = std::make_shared<const std::vector<Json>>(std::move(rows));
  auto landing = std::make_shared<engine::JsonBatches::Landing>();
  for (const auto& row : *held) landing->add(row);
  plan.data =
      JsonRowsStep{qualified_table_name(request), std::move(landing),
                   [held]() -> Expected<engine::NextRecord> { return engine::records_of(*held); }};
  plan.source = std::move(held);
  return plan;
}

/// The batches as an Arrow IPC file's plan sends them, one at a time.
inline LoadPlan arrow_batches_plan(const LoadRequest& request, const Columns& columns,
                                   std::vector<platform::arrow::RecordBatch> batches) {
  LoadPlan plan = table_plan(request, columns);
  auto held = std::make_shared<const std::vector<platform::arrow::RecordBatch>>(std::move(batches));
  auto next = std::make_shared<std::size_t>(0);
  plan.data =
      BatchCopyStep{{held->front().schema,
                     [held, next]() -> Expected<std::optional<platform::arrow::RecordBatch>> {
                       if (*next >= held->size())
                         return std::optional<platform::arrow::RecordBatch>();
                       return std::optional((*held)[(*next)++]);
                     }}};
  plan.source = std::move(held);
  return plan;
}

/// A replace of `table` in the primary database, or an append to it.
inline LoadRequest request_for(std::string table, LoadMode mode = LoadMode::Replace) {
  LoadRequest request;
  request.table = std::move(table);
  request.mode = mode;
  return request;
}

/// The plan carried out by the engine runner: its rows, or why not.
inline Expected<std::uint64_t> run_plan(engine::Engine& engine, const LoadRequest& request,
                                        const LoadPlan& plan) {
  auto loaded = load_on_engine(engine, request, [&](const LoadRequest&) { return plan; });
  if (!loaded) return std::unexpected(std::move(loaded).error());
  return loaded->rows;
}

}  // namespace rurezor::ingest::testing
