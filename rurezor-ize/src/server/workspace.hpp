#pragma once

// What the server core needs of the workspace: the engine held in the engine
// slot, the saved-query store, the attachments and the daemon link. The
// program's entry point builds a session with the real ones
// (`workspace_services`, in workspace_engine.hpp); the placeholders below
// stand in for them where a server record is made without a workspace engine
// (in tests). The workspace engine itself stays behind `EngineView`: the
// server core's headers only name it, so code that includes no more than them
// cannot reach into it. A tool reaches it only through the gate its row names
// (server/gates); what else works on the engine (the adapters in
// workspace_engine, registries, resources and watch_link) includes the
// engine's header itself.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "answers/escaped_rows.hpp"
#include "engine/engine_options.hpp"
#include "engine/read_only_scope.hpp"
#include "engine/routing.hpp"
#include "errors/mcp_error.hpp"

namespace rurezor::engine {
class Engine;
}
namespace rurezor::attach {
struct AttachRequest;
}
namespace rurezor::saved_queries {
class QueryStore;
}

namespace rurezor::server {

using Json = nlohmann::ordered_json;
template <class T>
using Result = std::expected<T, errors::McpError>;

/// The server core's view of one session's workspace engine (`engine::Engine`).
class EngineView {
 public:
  virtual ~EngineView() = default;

  /// The primary database file ("ephemeral_path").
  [[nodiscard]] virtual std::filesystem::path primary_path() const = 0;
  [[nodiscard]] virtual std::optional<std::string> persistent_path() const = 0;
  [[nodiscard]] virtual std::filesystem::path log_dir() const = 0;
  /// Present only when connected to a shared daemon's engine server.
  [[nodiscard]] virtual std::optional<std::uint16_t> daemon_health_port() const = 0;

  /// The primary: the primary alias; the persistent database: "persistent"
  /// (or INVALID_ARGUMENT without one); a named database: its name.
  virtual Result<std::string> resolve_database(const engine::DatabaseTarget& target) = 0;
  /// One object per public table of the primary: {"name", "columns", "row_count"}.
  virtual Result<std::vector<Json>> list_tables_json() = 0;
  virtual Result<Json> workspace_stats() = 0;
  /// Schema, row count and the first `rows` rows (clamped to 1..100) of a table.
  virtual Result<Json> sample_table(std::optional<std::string_view> alias, std::string_view table,
                                    std::size_t rows) = 0;
  /// Every row of one statement as an object keyed by column name.
  virtual Result<std::vector<Json>> query_json(std::string_view sql) = 0;
  /// The first `keep` rows of one statement written to `out` as the escaped
  /// members of the `query` answer's "result" array, and the count of all of
  /// them; the rest are counted as they stream past, never held.
  virtual Result<engine::EscapedRowsCount> query_rows_escaped(std::string_view sql,
                                                              std::size_t keep,
                                                              std::vector<std::string>& out) = 0;
  /// Creates and migrates a database's table catalog (no alias: the persistent database).
  virtual Result<void> ensure_catalog_table(std::optional<std::string_view> alias) = 0;
  /// Aligns a database's table catalog with its public tables.
  virtual Result<void> reconcile_catalog(std::optional<std::string_view> alias) = 0;

  /// Brings the session's own search path back at the start of a call: a
  /// statement of an earlier call may have changed it only for that call.
  virtual Result<void> begin_call() { return {}; }
  /// Stops the statement running for the session, from any thread; empty
  /// when there is nothing to stop. May outlive the engine.
  virtual std::function<void()> statement_canceller() { return {}; }
  /// Until released, the statements of the engine behind the view run
  /// read-only in the engine, then the mode before comes back; nothing for a
  /// view without an engine.
  [[nodiscard]] virtual std::optional<engine::ReadOnlyScope> read_only_statements() {
    return std::nullopt;
  }
  /// Drops the staging tables that a merge or a copy of an ended process
  /// left in the primary and the persistent database (it was killed, or lost
  /// its engine, before it could drop them); run once on a new engine of a
  /// session that may write.
  virtual void remove_orphaned_staging_tables() {}

  /// The file stem of the primary database file, or "scratch" when it has none.
  [[nodiscard]] virtual std::string primary_alias() const;

  /// The workspace engine behind this view, for the server core's own work
  /// on it (engine start, the watcher link, the registries, the saved-query
  /// store); none for a stand-in without one. A tool body reaches it only
  /// through the gate its row names (`GateCallContext::open`).
  virtual engine::Engine* workspace() { return nullptr; }
};

/// Starts a ready engine for the persistent path, from the shared daemon or
/// a private engine server, for a session that may write or only read.
using EngineStarter = std::function<Result<std::unique_ptr<EngineView>>(
    std::optional<std::string>, engine::EngineLaunch, engine::SessionAccess)>;

struct AttachmentView {
  std::string alias;
  bool writable = false;
  /// The attached database file.
  std::filesystem::path path{};
};

/// The databases the user attached; kept across engine rebuilds. The one
/// owner of the session's attachments: the tools attach and detach through it
/// (`AttachGate`, `CopyGate`), the server core reads it.
class Attachments {
 public:
  virtual ~Attachments() = default;
  /// Re-attaches every registered database on a newly started engine.
  virtual Result<void> replay_all(EngineView& engine) = 0;
  /// The attachment of `alias` (compared in ASCII lower case), if any.
  [[nodiscard]] virtual std::optional<AttachmentView> get(std::string_view alias) const = 0;
  /// Every attachment as its JSON object ({"alias", "source", "writable",
  /// "attached_at"}), in the order of attachment; empty when none can be read.
  [[nodiscard]] virtual std::vector<Json> snapshot_json() const { return {}; }
  /// The attached database files, in the order of attachment.
  [[nodiscard]] virtual std::vector<std::filesystem::path> files() const { return {}; }
  /// Attaches and registers a checked request on `engine`; INTERNAL_ERROR
  /// for attachments that cannot attach (a stand-in).
  virtual Result<AttachmentView> attach(engine::Engine& engine,
                                        const attach::AttachRequest& request);
  /// Detaches and unregisters `alias`: true when it was attached, false with
  /// no statement when not; INTERNAL_ERROR for a stand-in.
  virtual Result<bool> detach(engine::Engine& engine, std::string_view alias);
};

/// What a session tells the shared daemon. Both are best effort.
struct DaemonLink {
  /// "HEARTBEAT" to the daemon's health port.
  std::function<void(std::uint16_t health_port)> heartbeat;
  /// "REPORT_ORVAND_ERROR" to the base port.
  std::function<void()> report_engine_error;
};

/// The workspace services a server record is built with.
struct WorkspaceServices {
  EngineStarter start_engine;
  std::shared_ptr<saved_queries::QueryStore> saved_queries;
  std::shared_ptr<Attachments> attachments;
  DaemonLink daemon;
};

/// The services of a server record without a workspace engine: every engine
/// start fails with INTERNAL_ERROR, the store and the attachments are empty
/// and refuse to save, attach or detach.
WorkspaceServices placeholder_services(const std::optional<std::string>& persistent_db);

}  // namespace rurezor::server
