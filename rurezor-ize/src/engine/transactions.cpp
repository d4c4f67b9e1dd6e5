#include "engine/transactions.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "engine/json_batches.hpp"
#include "engine/json_inserts.hpp"
#include "engine/sql_util.hpp"
#include "errors/logged_error.hpp"
#include "orvandb/arrow_inserter.hpp"
#include "platform/log/log.hpp"

namespace rurezor::engine {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = platform::log::get("orvandb_mcp::engine");
  return logger;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return a > max - b ? max : a + b;
}

}  // namespace

namespace tx_log {
void begin_issued() {
  log()->debug("tx: BEGIN issued");
}
void unit_succeeded() {
  log()->debug("tx: unit succeeded, sending COMMIT");
}
void unit_failed(const McpError& error) {
  log()->debug("tx: unit failed, sending ROLLBACK err={:?}", errors::logged(error));
}
void rollback_succeeded() {
  log()->debug("tx: ROLLBACK succeeded");
}
void rollback_failed(const orvandb::Error& error) {
  log()->warn("rollback after error failed (original error preserved): {}",
              errors::logged_text(error.display()));
}
void unit_threw() {
  log()->error("tx: unit threw, sending ROLLBACK before rethrowing");
}
}  // namespace tx_log

Expected<BatchResult> run_statement_batch(orvandb::Connection& conn,
                                          std::span<const std::string> statements,
                                          const SqlFormatter& format_sql) {
  BatchResult result;
  const std::size_t total = statements.size();
  for (std::size_t i = 0; i < total; ++i) {
    const auto started = std::chrono::steady_clock::now();
    auto affected = conn.execute_command(statements[i]);
    if (!affected) {
      const McpError classified = to_mcp_error(std::move(affected).error());
      const std::string failing =
          fmt::format("Failing SQL: {}. All previous statements in this batch were rolled back.",
                      format_sql(statements[i]));
      McpError error{classified.code,
                     fmt::format("statement {} of {} failed: {}", i + 1, total, classified.message),
                     classified.suggestion ? fmt::format("{} | {}", *classified.suggestion, failing)
                                           : failing};
      return std::unexpected(std::move(error));
    }
    result.total_affected_rows = saturating_add(result.total_affected_rows, *affected);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    Json entry = Json::object();
    entry["sql"] = format_sql(statements[i]);
    entry["affected_rows"] = *affected;
    entry["elapsed_ms"] = static_cast<std::uint64_t>(ms < 0 ? 0 : ms);
    result.statements.push_back(std::move(entry));
  }
  return result;
}

Expected<std::uint64_t> send_json_rows(Engine& engine, std::string_view table,
                                       std::span<const InferredColumn> columns,
                                       const JsonBatches::Landing& landing,
                                       const RecordPass& pass) {
  auto definition = engine.table_definition(table);
  if (!definition) return std::unexpected(to_mcp_error(std::move(definition).error()));
  auto rows = pass();
  if (!rows) return std::unexpected(std::move(rows).error());
  if (auto batches = JsonBatches::plan(*definition, columns, landing, std::move(*rows))) {
    auto inserter = orvandb::ArrowInserter::make(engine.connection(), batches->definition());
    if (!inserter) return std::unexpected(to_mcp_error(std::move(inserter).error()));
    while (auto batch = batches->next()) {
      if (auto sent = inserter->insert_batch(*batch); !sent)
        return std::unexpected(to_mcp_error(std::move(sent).error()));
    }
    if (batches->fault()) return std::unexpected(*batches->fault());
    auto inserted = std::move(*inserter).execute();
    if (!inserted) return std::unexpected(to_mcp_error(std::move(inserted).error()));
    return *inserted;
  }
  // The road was not taken before any record was read.
  auto again = pass();
  if (!again) return std::unexpected(std::move(again).error());
  JsonInserts inserts(table, columns, std::move(*again));
  std::uint64_t inserted = 0;
  while (auto statement = inserts.next()) {
    auto r = engine.connection().execute_command(*statement);
    if (!r) return std::unexpected(to_mcp_error(std::move(r).error()));
    inserted += inserts.last_rows();
  }
  if (inserts.fault()) return std::unexpected(*inserts.fault());
  return inserted;
}

}  // namespace rurezor::engine
