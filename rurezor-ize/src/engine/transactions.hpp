// The transaction wrapper of the engine connection and the load and batch
// units that run inside it. Included by engine.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "engine/json_batches.hpp"
#include "engine/json_record_feed.hpp"
#include "platform/arrow/array.hpp"

namespace rurezor::engine {

namespace tx_log {
// Log events of the wrapper; kept out of line so the template stays small.
void begin_issued();
void unit_succeeded();
void unit_failed(const McpError& error);
void rollback_succeeded();
void rollback_failed(const orvandb::Error& error);
void unit_threw();
}  // namespace tx_log

template <class Unit>
auto Engine::with_transaction(Unit&& unit) -> std::invoke_result_t<Unit&, orvandb::Connection&> {
  using Result = std::invoke_result_t<Unit&, orvandb::Connection&>;
  auto& conn = connection();
  if (auto begun = conn.begin_transaction(); !begun)
    return std::unexpected(to_mcp_error(std::move(begun).error()));
  tx_log::begin_issued();
  std::optional<Result> outcome;
  try {
    outcome.emplace(unit(conn));
  } catch (...) {
    tx_log::unit_threw();
    (void)conn.rollback();
    throw;
  }
  if (*outcome) {
    tx_log::unit_succeeded();
    if (auto committed = conn.commit(); !committed)
      return std::unexpected(to_mcp_error(std::move(committed).error()));
    return std::move(*outcome);
  }
  tx_log::unit_failed(outcome->error());
  if (auto rolled_back = conn.rollback(); rolled_back) {
    tx_log::rollback_succeeded();
  } else {
    tx_log::rollback_failed(rolled_back.error());
  }
  return std::move(*outcome);
}

/// What a batch of statements did: one {"sql", "affected_rows", "elapsed_ms"}
/// object per statement and the saturated total of affected rows.
struct BatchResult {
  Json statements = Json::array();
  std::uint64_t total_affected_rows = 0;
};

using SqlFormatter = std::function<std::string(std::string_view)>;

/// The statements of a batch, one after the other on `conn` (the wrapper
/// around it makes them atomic). A failure names the statement and carries
/// the failing SQL in its suggestion.
[[nodiscard]] Expected<BatchResult> run_statement_batch(orvandb::Connection& conn,
                                                        std::span<const std::string> statements,
                                                        const SqlFormatter& format_sql);

/// Where a load goes: the table and, for a named database, its alias.
struct LoadTarget {
  std::string table;
  std::optional<std::string> database;
};

/// The JSON rows into `table` (a made table, named as the statements name
/// it): its definition read back, then the rows as Arrow batches through the
/// bulk COPY when every value lands exactly (`JsonBatches`), else in
/// multi-row INSERTs of bounded size (`JsonInserts`, counted as the rows
/// each statement carried); the rows inserted.
[[nodiscard]] Expected<std::uint64_t> send_json_rows(Engine& engine, std::string_view table,
                                                     std::span<const InferredColumn> columns,
                                                     std::span<const Json> rows);

/// A new pass over a load's records, from the first one.
using RecordPass = std::function<Expected<NextRecord>()>;

/// The same for records read in passes, the road judged by `landing` (what
/// a first pass saw of them); one pass sends them.
[[nodiscard]] Expected<std::uint64_t> send_json_rows(Engine& engine, std::string_view table,
                                                     std::span<const InferredColumn> columns,
                                                     const JsonBatches::Landing& landing,
                                                     const RecordPass& pass);

/// Create the table, then `send_json_rows`.
[[nodiscard]] Expected<std::uint64_t> load_json_rows(Engine& engine, const LoadTarget& target,
                                                     std::span<const InferredColumn> columns,
                                                     ExistingTable existing,
                                                     std::span<const Json> rows);

/// Create the table, read back its definition, and stream the batches
/// through an Arrow inserter; the rows the engine reports. The inserter is
/// finished or dropped (cancelling its COPY) before the wrapper ends the
/// transaction.
[[nodiscard]] Expected<std::uint64_t> load_arrow_batches(
    Engine& engine, const LoadTarget& target, std::span<const InferredColumn> columns,
    ExistingTable existing, std::span<const platform::arrow::RecordBatch> batches);

/// In replace mode drop the target (by its qualified name), then run the
/// loader's statement; its affected rows.
[[nodiscard]] Expected<std::uint64_t> load_by_statement(Engine& engine, const LoadTarget& target,
                                                        ExistingTable existing,
                                                        std::string_view load_statement);

}  // namespace rurezor::engine
