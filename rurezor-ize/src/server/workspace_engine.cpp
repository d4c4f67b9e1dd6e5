/*
 * Passes the server core's calls on to one owned engine and reshapes results where the two sides
 * use different types, such as optional paths and JSON arrays. A session gets its engine through
 * the start function that workspace_services installs: it checks the log folder, starts the engine
 * and wraps it in the adapter. From then on the adapter owns the engine, and calls go straight
 * through without state of their own. The statistics are gathered by a free function that takes
 * the engine itself, so they can be had without the adapter.
 */
#include "server/workspace_engine.hpp"

#include <system_error>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "daemon/health.hpp"
#include "engine/staging_tables.hpp"
#include "paths/session_log_dir.hpp"
#include "saved_queries/saved_queries.hpp"
#include "server/registries.hpp"
#include "table_catalog/table_catalog.hpp"

namespace rurezor::server {

namespace fs = std::filesystem;

// The primary database is the engine's scratch one, which the statistics report as the ephemeral
// path.
fs::path WorkspaceEngine::primary_path() const {
  return inner_->scratch_path();
}

std::string WorkspaceEngine::primary_alias() const {
  return inner_->primary_alias();
}

std::optional<std::string> WorkspaceEngine::persistent_path() const {
  const auto& p = inner_->persistent_path();
  if (!p) return std::nullopt;
  return p->string();
}

fs::path WorkspaceEngine::log_dir() const {
  return inner_->log_dir();
}

std::optional<std::uint16_t> WorkspaceEngine::daemon_health_port() const {
  return inner_->daemon_health_port();
}

Result<std::string> WorkspaceEngine::resolve_database(const engine::DatabaseTarget& target) {
  return inner_->resolve_database(target);
}

// The engine answers with one JSON value, and its elements are moved out into a vector in their
// order. A value that is not an array gives an empty list, not an error.
Result<std::vector<Json>> WorkspaceEngine::list_tables_json() {
  auto tables = inner_->list_tables_json();
  if (!tables) return std::unexpected(std::move(tables).error());
  std::vector<Json> out;
  if (tables->is_array()) {
    out.reserve(tables->size());
    for (auto& t : *tables) out.push_back(std::move(t));
  }
  return out;
}

Result<Json> WorkspaceEngine::workspace_stats() {
  return workspace_stats_of(*inner_);
}

Result<Json> WorkspaceEngine::sample_table(std::optional<std::string_view> alias,
                                           std::string_view table, std::size_t rows) {
  // The engine takes an optional string, so the view is copied into one that lives until the call
  // returns. No alias stays no alias and is not turned into an empty name.
  std::optional<std::string> db;
  if (alias) db.emplace(*alias);
  return inner_->sample_table(db, table, rows);
}

Result<std::vector<Json>> WorkspaceEngine::query_json(std::string_view sql) {
  return inner_->query_json(sql);
}

Result<engine::EscapedRowsCount> WorkspaceEngine::query_rows_escaped(
    std::string_view sql, std::size_t keep, std::vector<std::string>& out) {
  return inner_->query_rows_escaped(sql, keep, out);
}

Result<void> WorkspaceEngine::begin_call() {
  return inner_->reset_search_path();
}

// The returned function keeps its own copy of the canceller handle and does not refer to this
// adapter. Without a canceller the function is empty, and calling an empty std::function throws,
// so the caller must test it first.
std::function<void()> WorkspaceEngine::statement_canceller() {
  auto canceller = inner_->connection().canceller();
  if (!canceller) return {};
  return [canceller] { canceller->cancel(); };
}

std::optional<engine::ReadOnlyScope> WorkspaceEngine::read_only_statements() {
  // Built in place inside the optional, so the scope is neither copied nor moved. The result
  // always holds a scope.
  return std::optional<engine::ReadOnlyScope>(std::in_place, inner_->connection());
}

// A live session's staging tables are never touched: the owner is read from
// the name and asked.
void WorkspaceEngine::remove_orphaned_staging_tables() {
  // The primary is always swept; the persistent database joins it only when the engine has one.
  std::vector<std::string> databases{inner_->primary_alias()};
  if (inner_->persistent_path()) databases.emplace_back(engine::kPersistentAlias);
  for (const auto& database : databases) engine::sweep_orphaned_staging_tables(*inner_, database);
}

Result<void> WorkspaceEngine::ensure_catalog_table(std::optional<std::string_view> alias) {
  return table_catalog::ensure_catalog_table(*inner_, alias);
}

Result<void> WorkspaceEngine::reconcile_catalog(std::optional<std::string_view> alias) {
  return table_catalog::reconcile(*inner_, alias);
}

namespace {

// Uses the error code overload, so a missing or unreadable file counts as zero bytes and does not
// throw.
std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

Json path_or_null(const std::optional<fs::path>& path) {
  if (!path) return nullptr;
  return path->string();
}

}  // namespace

// Failing to list the tables is the one step that returns an error. Missing files, logs or ports
// turn into zero or null in the object.
Result<Json> workspace_stats_of(engine::Engine& engine) {
  auto names = engine.list_tables_of_schema("public");
  if (!names) return std::unexpected(engine::to_mcp_error(std::move(names).error()));
  // Internal tables are dropped before counting, so they show neither in table_count nor in
  // total_rows.
  auto tables = engine::filter_internal_tables(std::move(*names));
  std::int64_t total_rows = 0;
  for (const auto count : engine.count_rows_of_tables(tables)) total_rows += count;
  std::uint64_t disk = file_size_or_zero(engine.scratch_path());
  if (const auto& p = engine.persistent_path()) {
    const std::uint64_t more = file_size_or_zero(*p);
    // The sum saturates instead of wrapping: with disk at UINT64_MAX - 10 and more at 20, disk
    // exceeds UINT64_MAX - 20 and the result is UINT64_MAX.
    disk = disk > UINT64_MAX - more ? UINT64_MAX : disk + more;
  }
  auto orvand_log = engine.latest_orvand_log();
  // Starts as the expected path and is reset when the file is absent or cannot be examined, so the
  // statistics then show null.
  std::optional<fs::path> client_log = engine.log_dir() / "rurezor-ize.log";
  {
    std::error_code ec;
    (void)fs::status(*client_log, ec);
    if (ec || !fs::exists(*client_log, ec)) client_log.reset();
  }
  auto endpoint = engine.endpoint();
  auto health_port = engine.daemon_health_port();
  const bool running = engine.orvand_running();

  Json out = Json::object();
  out["orvand_running"] = running;
  out["ephemeral_path"] = engine.scratch_path().string();
  out["persistent_path"] = path_or_null(engine.persistent_path());
  out["has_persistent"] = engine.persistent_path().has_value();
  out["table_count"] = tables.size();
  out["total_rows"] = total_rows;
  out["disk_usage_bytes"] = disk;
  Json mode = Json::object();
  mode["mode"] = engine.daemon_mode() ? "daemon" : "local";
  // Both branches are spelled as Json because the conditional operator needs one common type.
  mode["orvand_endpoint"] = endpoint ? Json(*endpoint) : Json(nullptr);
  mode["daemon_health_port"] = health_port ? Json(*health_port) : Json(nullptr);
  out["engine"] = std::move(mode);
  out["orvan_api_version"] = cli::kCommandLineVersion;
  Json logs = Json::object();
  logs["log_dir"] = engine.log_dir().string();
  logs["orvand_log"] = path_or_null(orvand_log);
  logs["client_log"] = path_or_null(client_log);
  out["logs"] = std::move(logs);
  return out;
}

// Starts from the placeholder services and replaces the members that need a real engine or daemon.
// The persistent database given here shapes the placeholders and the saved query store; the
// engine's own path arrives later, as an argument of start_engine.
WorkspaceServices workspace_services(const std::optional<std::string>& persistent_db,
                                     SessionLogDir log_dir) {
  WorkspaceServices services = placeholder_services(persistent_db);
  services.saved_queries = saved_queries::new_store(persistent_db.has_value());
  services.attachments = std::make_shared<RegistryAttachments>();
  // The log folder result moves into the closure, because the parameter is gone by the time an
  // engine starts. It is examined at each start and not here, so the services can be built even
  // when the folder could not be made.
  services.start_engine = [log_dir = std::move(log_dir)](
                              std::optional<std::string> persistent, engine::EngineLaunch launch,
                              engine::SessionAccess access) -> Result<std::unique_ptr<EngineView>> {
    std::optional<fs::path> path;
    if (persistent) path.emplace(*persistent);
    // Checked before the engine starts, and before path is moved away, since the message needs
    // path to name the folder.
    if (!log_dir)
      return std::unexpected(
          errors::McpError::make(errors::ErrorCode::PermissionDenied,
                                 fmt::format("Cannot create log directory {}: {}",
                                             paths::log_dir(path).string(), log_dir.error())));
    auto started = engine::Engine::start(std::move(path), *log_dir, launch, access);
    if (!started) return std::unexpected(std::move(started).error());
    return std::unique_ptr<EngineView>(std::make_unique<WorkspaceEngine>(std::move(*started)));
  };
  // The outcome is discarded, so a heartbeat that fails does not disturb the session.
  services.daemon.heartbeat = [](std::uint16_t port) {
    (void)daemon::health::send_health_command_default(port, "HEARTBEAT");
  };
  services.daemon.report_engine_error = [] { daemon::health::report_orvand_error_to_daemon(); };
  return services;
}

}  // namespace rurezor::server
