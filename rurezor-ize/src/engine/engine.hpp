// The workspace engine: one session's hold on the engine server. It owns the
// session's single blocking connection and the databases behind it (the
// ephemeral primary, the optional persistent database, user attachments),
// and, in local mode, the private engine server itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "answers/escaped_rows.hpp"
#include "answers/json_rows.hpp"
#include "engine/engine_options.hpp"
#include "engine/private_dir.hpp"
#include "engine/read_only_scope.hpp"
#include "engine/routing.hpp"
#include "errors/mcp_error.hpp"
#include "orvandb/connection.hpp"
#include "orvandb/process.hpp"
#include "orvandb/table_definition.hpp"
#include "platform/text/ascii.hpp"

namespace rurezor::engine {

using errors::McpError;
template <class T>
using Expected = std::expected<T, McpError>;

inline constexpr std::string_view kPrimaryFileName = "scratch.orvan";
/// Tables whose names begin with this are the system's own and stay hidden.
inline constexpr std::string_view kInternalTablePrefix = "_orvandb_";

class SearchPathGuard;

/// A column as ingest asks for an existing table's columns.
struct ColumnTriple {
  std::string name;
  std::string type;
  bool nullable = true;
  bool operator==(const ColumnTriple&) const = default;
};

class Engine {
 public:
  /// Builds a complete engine or fails with the first failing step's error.
  /// With `DaemonFirst` the shared daemon is tried first; when none can be
  /// had a private engine server is started. `log_dir` is the session's log
  /// folder, made already: a private engine server writes its logs there.
  [[nodiscard]] static Expected<std::unique_ptr<Engine>> start(
      std::optional<std::filesystem::path> persistent_path, std::filesystem::path log_dir,
      EngineLaunch launch, SessionAccess access = SessionAccess::ReadWrite);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  /// Teardown: in daemon mode detaches the primary (failure ignored); then
  /// removes the ephemeral directory, stops a private engine server and closes
  /// the connection. Never fails.
  ~Engine();

  // --- record ---------------------------------------------------------------
  [[nodiscard]] orvandb::Connection& connection() noexcept { return *connection_; }
  [[nodiscard]] const std::filesystem::path& scratch_path() const noexcept { return scratch_path_; }
  [[nodiscard]] std::filesystem::path ephemeral_dir() const { return scratch_path_.parent_path(); }
  [[nodiscard]] const std::optional<std::filesystem::path>& persistent_path() const noexcept {
    return persistent_path_;
  }
  /// A read-only session's persistent file that did not exist at start (it
  /// is then absent, as `persistent_path` is).
  [[nodiscard]] const std::optional<std::filesystem::path>& missing_persistent() const noexcept {
    return missing_persistent_;
  }
  [[nodiscard]] const std::filesystem::path& log_dir() const noexcept { return log_dir_; }
  [[nodiscard]] const std::optional<std::string>& daemon_endpoint() const noexcept {
    return daemon_endpoint_;
  }
  [[nodiscard]] std::optional<std::uint16_t> daemon_health_port() const noexcept {
    return daemon_health_port_;
  }
  [[nodiscard]] bool daemon_mode() const noexcept { return daemon_endpoint_.has_value(); }
  /// The private engine server in local mode (for status and tests).
  [[nodiscard]] orvandb::OrvanProcess* process() noexcept {
    return process_ ? &*process_ : nullptr;
  }

  /// "scratch": how the primary database is named in SQL.
  [[nodiscard]] const std::string& primary_alias() const noexcept { return primary_alias_; }
  /// The engine endpoint for further connections of other pools.
  [[nodiscard]] Expected<std::string> endpoint() const;
  /// Local mode: the private engine server has not been shut down. Daemon
  /// mode: its endpoint accepts a TCP connection within 300 ms.
  [[nodiscard]] bool orvand_running();
  /// The newest engine-server log file in the log directory.
  [[nodiscard]] std::optional<std::filesystem::path> latest_orvand_log() const;

  /// Whether the database under `alias` has a `_table_catalog`; answers
  /// (negative ones too) are remembered per key, compared in ASCII lower case.
  [[nodiscard]] Expected<bool> table_catalog_exists(std::string_view key, std::string_view alias);
  /// Records that the database's catalog exists and is set up (created and
  /// migrated) on this engine, so that later callers skip the set-up.
  void remember_catalog(std::string_view key);
  [[nodiscard]] bool catalog_set_up(std::string_view key) const;
  /// Forgets both answers: after a detach, or DDL that may have dropped it.
  void forget_catalog(std::string_view key);
  /// The user tables of the database under `key` as its catalog's last
  /// reconcile saw them, with the tables recorded by loads since; none
  /// before the first reconcile on this engine. Keys as above.
  [[nodiscard]] std::optional<std::set<std::string>> tables_seen(std::string_view key) const;
  void remember_tables_seen(std::string_view key, std::set<std::string> tables);
  /// Adds one table to what was seen, when anything was.
  void note_table_seen(std::string_view key, std::string_view table);
  /// After a detach: another file may come under the same alias.
  void forget_tables_seen(std::string_view key);

  // --- query results as JSON rows -------------------------------------------
  /// Runs one row-returning statement and converts every row. The whole
  /// result is read; a failure part-way returns the error and no rows.
  [[nodiscard]] Expected<Rows> query_json(std::string_view sql);
  /// Appends the first `keep` rows to `out`, a text in pieces, as the
  /// escaped members of the `query` answer's "result" array (see
  /// `EscapedRowWriter`) and counts all rows: the rows after them stream
  /// past and are never held, so memory stays bounded by `keep` whatever the
  /// result's size. Rows are appended to the last piece or, written on
  /// other threads, added as pieces of their own. On failure `out` holds
  /// part of the rows and is to be dropped.
  [[nodiscard]] Expected<EscapedRowsCount> query_rows_escaped(std::string_view sql,
                                                              std::size_t keep,
                                                              std::vector<std::string>& out);

  // --- routing ----------------------------------------------------------------
  /// The alias of a parsed database name: the primary alias, "persistent"
  /// (refused in an ephemeral-only session) or the target's name.
  [[nodiscard]] Expected<std::string> resolve_database(const DatabaseTarget& target) const;
  /// Points unqualified names at the primary again, whatever a statement of
  /// an earlier call set; run at the start of every call.
  [[nodiscard]] Expected<void> reset_search_path();
  /// Points unqualified names at `alias` until the guard is released.
  [[nodiscard]] Expected<SearchPathGuard> scope_search_path(std::string_view alias);

  // --- transactions -----------------------------------------------------------
  /// BEGIN, the unit on this engine's connection, then COMMIT on success or
  /// ROLLBACK on an error value or an exception (which is rethrown).
  template <class Unit>
  auto with_transaction(Unit&& unit) -> std::invoke_result_t<Unit&, orvandb::Connection&>;

  // --- statements and introspection -------------------------------------------
  /// Runs a statement that returns no rows; the affected-row count.
  [[nodiscard]] Expected<std::uint64_t> execute(std::string_view sql);
  [[nodiscard]] orvandb::Result<std::int64_t> count_rows_of(std::string_view table_reference);
  /// The row counts of tables of the current database (bare names), or of
  /// the public schema of database `db`, in one statement per
  /// `kCountsPerStatement` tables; 0 for a table that cannot be counted, as
  /// `table_json` shows it.
  [[nodiscard]] std::vector<std::int64_t> count_rows_of_tables(
      const std::vector<std::string>& tables, const std::optional<std::string>& db = std::nullopt);
  static constexpr std::size_t kCountsPerStatement = 256;
  [[nodiscard]] orvandb::Result<std::vector<std::string>> list_tables_of_schema(
      std::string_view schema_reference);
  [[nodiscard]] orvandb::Result<orvandb::TableDefinition> table_definition(
      std::string_view table_reference);
  [[nodiscard]] Expected<Json> table_json(std::string_view table);
  [[nodiscard]] Expected<Json> describe_table(std::string_view table);
  [[nodiscard]] Expected<Json> describe_table_in(const std::optional<std::string>& db,
                                                 std::string_view table);
  [[nodiscard]] Expected<Json> list_tables_json();
  [[nodiscard]] Expected<Json> list_tables_json_in(const std::optional<std::string>& db);
  [[nodiscard]] Expected<Json> query_columns_in(std::string_view db, std::string_view table);
  /// The columns of every relation of the public schema of `db`, in one
  /// statement: by relation name, each as `query_columns_in` gives them.
  [[nodiscard]] Expected<std::map<std::string, Json>> query_columns_of_schema_in(
      std::string_view db);
  [[nodiscard]] Expected<std::vector<ColumnTriple>> table_columns(std::string_view table);
  [[nodiscard]] Expected<std::vector<ColumnTriple>> table_columns_in(
      const std::optional<std::string>& db, std::string_view table);
  [[nodiscard]] Expected<bool> table_exists_in(const std::optional<std::string>& db,
                                               std::string_view table);
  [[nodiscard]] Expected<Json> sample_table(const std::optional<std::string>& db,
                                            std::string_view table, std::uint64_t n);

  // --- table creation -----------------------------------------------------------
  /// Creates (with `Replace`: drops and creates) a load's target table.
  [[nodiscard]] Expected<void> create_table(std::string_view table,
                                            std::span<const InferredColumn> columns,
                                            ExistingTable existing,
                                            const std::optional<std::string>& db);
  /// Adds the new columns of an append in one ALTER TABLE.
  [[nodiscard]] Expected<void> add_columns(const std::optional<std::string>& db,
                                           std::string_view table,
                                           std::span<const InferredColumn> columns);

 private:
  struct Parts;
  explicit Engine(Parts parts);

  // Declaration order is release order in the teardown (the destructor
  // releases the folder, the process and the connection explicitly, in this order).
  PrivateDir ephemeral_;
  std::optional<orvandb::OrvanProcess> process_;
  std::optional<std::string> daemon_endpoint_;
  std::unique_ptr<orvandb::Connection> connection_;
  std::filesystem::path scratch_path_;
  // Both follow from the scratch path, which never changes; every call asks for them.
  std::string primary_alias_;
  std::string home_search_path_;  // the statement that points the session back home
  std::optional<std::filesystem::path> persistent_path_;
  std::optional<std::filesystem::path> missing_persistent_;
  mutable std::mutex catalog_mutex_;
  std::map<std::string, bool> catalog_known_;
  std::set<std::string> catalog_set_up_;
  std::map<std::string, std::set<std::string>> tables_seen_;
  std::filesystem::path log_dir_;
  std::optional<std::uint16_t> daemon_health_port_;
};

/// Restores the search path to the primary when released. Move-only; a
/// moved-from guard restores nothing.
class SearchPathGuard {
 public:
  SearchPathGuard(SearchPathGuard&& other) noexcept
      : engine_(std::exchange(other.engine_, nullptr)), primary_(std::move(other.primary_)) {}
  SearchPathGuard& operator=(SearchPathGuard&&) = delete;
  SearchPathGuard(const SearchPathGuard&) = delete;
  ~SearchPathGuard();

 private:
  friend class Engine;
  SearchPathGuard(Engine& engine, std::string primary)
      : engine_(&engine), primary_(std::move(primary)) {}
  Engine* engine_;
  std::string primary_;
};

// --- free services of the record -------------------------------------------

/// "~/x" or "~\x" with the home folder in front; anything else unchanged.
[[nodiscard]] std::filesystem::path expand_home(const std::filesystem::path& path);
/// The file stem when there is one, else "scratch".
[[nodiscard]] std::string alias_of_path(const std::filesystem::path& path);
[[nodiscard]] Expected<void> bootstrap_public_schema(orvandb::Connection& connection);
/// Attaches the persistent database as "persistent", creating a missing file
/// unless `access` is read-only; false when it is missing and left absent.
[[nodiscard]] Expected<bool> attach_persistent_database(
    orvandb::Connection& connection, const std::optional<std::filesystem::path>& persistent_path,
    std::string_view primary_alias, SessionAccess access = SessionAccess::ReadWrite);
/// (last-write time, path) of an engine-server log file ("orvand…" with the
/// extension "log" in any case), else none.
[[nodiscard]] std::optional<std::pair<std::filesystem::file_time_type, std::filesystem::path>>
is_orvand_log_file(const std::filesystem::directory_entry& entry);
/// Names that do not begin with "_orvandb_", in the same order.
[[nodiscard]] std::vector<std::string> filter_internal_tables(std::vector<std::string> names);
using platform::ascii_lower;
/// Every engine client error passes through here once, on its way to the
/// error classifier (the one place that maps engine failures to error codes).
[[nodiscard]] McpError to_mcp_error(orvandb::Error error);

}  // namespace rurezor::engine

#include "engine/transactions.hpp"
