#pragma once

// The server's view of the real workspace engine, and the services a session
// runs with when it has one.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/engine.hpp"
#include "server/workspace.hpp"

namespace rurezor::server {

/// Adapts one started workspace engine to what the server core asks of it.
class WorkspaceEngine final : public EngineView {
 public:
  explicit WorkspaceEngine(std::unique_ptr<engine::Engine> inner) : inner_(std::move(inner)) {}

  [[nodiscard]] std::filesystem::path primary_path() const override;
  /// The engine's own, made once (every call compares against it).
  [[nodiscard]] std::string primary_alias() const override;
  [[nodiscard]] std::optional<std::string> persistent_path() const override;
  [[nodiscard]] std::filesystem::path log_dir() const override;
  [[nodiscard]] std::optional<std::uint16_t> daemon_health_port() const override;

  Result<std::string> resolve_database(const engine::DatabaseTarget& target) override;
  Result<std::vector<Json>> list_tables_json() override;
  Result<Json> workspace_stats() override;
  Result<Json> sample_table(std::optional<std::string_view> alias, std::string_view table,
                            std::size_t rows) override;
  Result<std::vector<Json>> query_json(std::string_view sql) override;
  Result<engine::EscapedRowsCount> query_rows_escaped(std::string_view sql, std::size_t keep,
                                                      std::vector<std::string>& out) override;
  Result<void> begin_call() override;
  std::function<void()> statement_canceller() override;
  std::optional<engine::ReadOnlyScope> read_only_statements() override;
  void remove_orphaned_staging_tables() override;
  Result<void> ensure_catalog_table(std::optional<std::string_view> alias) override;
  Result<void> reconcile_catalog(std::optional<std::string_view> alias) override;

  engine::Engine* workspace() override { return inner_.get(); }

 private:
  std::unique_ptr<engine::Engine> inner_;
};

/// The engine's statistics object: liveness, paths, the primary's table and
/// row counts, disk usage, how the engine server is reached and the logs.
Result<Json> workspace_stats_of(engine::Engine& engine);

/// The session's log folder as its start made it, or why it could not.
using SessionLogDir = std::expected<std::filesystem::path, std::string>;

/// The services of a session with the workspace engine: engines start through
/// `engine::Engine::start` with the session's log folder (without one every
/// start fails with PERMISSION_DENIED), heartbeats and error reports go to
/// the daemon.
WorkspaceServices workspace_services(const std::optional<std::string>& persistent_db,
                                     SessionLogDir log_dir);

}  // namespace rurezor::server
