/*
 * Runs a list of SQL statements in order on one connection and reports what each did, and holds
 * the log lines of the transaction wrapper. The batch opens no transaction itself:
 * Engine::with_transaction begins one, calls the batch as its unit, then commits on success or
 * rolls back when an error comes back. The tx_log functions are called from that template, at the
 * points where each event happens.
 */
#include "engine/transactions.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "errors/logged_error.hpp"
#include "platform/log/log.hpp"
#include "sql/sql_util.hpp"

namespace rurezor::engine {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = platform::log::get("orvandb_mcp::engine");
  return logger;
}

// Testing a against max - b finds the overflow before it happens, since the sum itself would wrap:
// with b = 5 and a = max - 1, a exceeds max - 5 and the result is max.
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
      // The claim of a rollback holds only because the caller's transaction undoes the work once
      // this error is returned; entries already gathered in result are dropped with it.
      const std::string failing =
          fmt::format("Failing SQL: {}. All previous statements in this batch were rolled back.",
                      format_sql(statements[i]));
      // Positions are told from 1, so a failure at i = 1 of three reads "statement 2 of 3 failed".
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

}  // namespace rurezor::engine
