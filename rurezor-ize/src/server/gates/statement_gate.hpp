#pragma once

// The gate of the tools that run the assistant's statements over the
// workspace engine.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chart/query_rows.hpp"
#include "engine/engine.hpp"
#include "export/export.hpp"
#include "server/server.hpp"

namespace rurezor::server {

template <class Gate>
class GateCallContext;

/// What `query`, `execute`, `chart` and `export` do with the workspace
/// engine: run statements (read-only when asked), with unqualified names
/// pointed at another database for a while, and tell the table catalog
/// around a statement that may change the tables.
class StatementGate {
 public:
  /// Until released, the statements run read-only in the engine.
  [[nodiscard]] engine::ReadOnlyScope read_only();
  /// Points unqualified names at `alias` until the guard is released.
  Result<engine::SearchPathGuard> scope_search_path(std::string_view alias);

  /// One statement that returns no rows; the affected-row count.
  Result<std::uint64_t> execute(std::string_view sql);
  /// The statements in one transaction, each laid out for the answer.
  Result<engine::BatchResult> execute_in_transaction(const std::vector<std::string>& sql);
  /// At most `keep` rows of one statement as JSON, the rest only counted.
  Result<chart::HeldRows> query_rows_bounded(std::string_view sql, std::uint64_t keep);
  /// The rows of a query or a table written to a file, or a database copied.
  exports::ExportResult export_data(const exports::ExportRequest& request);

  /// What the catalog's reconcile after a statement that may change the
  /// tables of `database` (none: the persistent one) compares with.
  void look_before_change(std::optional<std::string_view> database);
  /// The catalog of `key` is to be set up again: the statement may have dropped it.
  void forget_catalog(std::string_view key);

 private:
  template <class Gate>
  friend class GateCallContext;
  static Result<StatementGate> open(const OrvanDbServer&, engine::Engine* engine) {
    return StatementGate(*engine);
  }
  explicit StatementGate(engine::Engine& engine) : engine_(engine) {}

  engine::Engine& engine_;
};

}  // namespace rurezor::server
