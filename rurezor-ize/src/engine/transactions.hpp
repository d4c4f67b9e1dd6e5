// The transaction wrapper of the engine connection and the statement batch
// that runs inside it. Included by engine.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"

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

}  // namespace rurezor::engine
