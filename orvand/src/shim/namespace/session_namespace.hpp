#pragma once
// One wire session's view of databases: its aliases, its home and current
// database, its private default, and the creation locks its transaction holds.
// Aliases, search path and transaction state behave per connection as if
// each connection had its own engine.

#include <duckdb.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shim/namespace/creation_locks.hpp"
#include "shim/namespace/kept_counts.hpp"
#include "shim/namespace/registry.hpp"
#include "sql/rewrite.hpp"

namespace orvand::shim {

class OpenedReads;

class SessionNamespace : public sql::NameContext {
 public:
  struct Attachment {
    std::string alias;
    std::shared_ptr<DatabaseEntry> entry;
    /// No write through this alias: it was attached read-only, or the same
    /// file is attached read-only under another alias of this session.
    bool read_only = false;
    bool attached_read_only = false;  // as this alias was asked for
  };

  SessionNamespace(const SessionNamespace&) = delete;
  SessionNamespace& operator=(const SessionNamespace&) = delete;
  /// Releases every reference and the private default. The session's open
  /// transaction must have been rolled back first.
  ~SessionNamespace() override;

  [[nodiscard]] std::uint64_t id() const noexcept { return id_; }
  /// The client process this session serves (0 when it cannot be told),
  /// looked up once, when first needed.
  [[nodiscard]] pid_t client_process() const;
  [[nodiscard]] duckdb_connection connection() const noexcept { return conn_; }
  [[nodiscard]] Registry& registry() const noexcept { return registry_; }
  [[nodiscard]] const std::string& private_name() const noexcept { return private_name_; }

  /// The attachment behind an alias: exact match first, then ASCII
  /// case-insensitive.
  [[nodiscard]] const Attachment* find(std::string_view alias) const;
  /// First alias of this connection for an internal database name.
  [[nodiscard]] std::optional<std::string> alias_of(std::string_view internal) const;
  [[nodiscard]] const std::vector<Attachment>& attachments() const noexcept { return attachments_; }

  std::expected<void, ShimError> attach(std::string_view path, std::string alias, AccessMode mode);
  std::expected<void, ShimError> detach(std::string_view alias);

  /// SET search_path TO <alias>: home and current become the alias.
  std::expected<void, ShimError> set_home(std::string_view alias);
  /// SET schema_search_path = '<alias>'.
  std::expected<void, ShimError> set_current(std::string_view alias);
  /// RESET schema_search_path: back to home (or the private default).
  std::expected<void, ShimError> reset_current();
  /// USE <schema> of the current database (a schema named in SET search_path).
  std::expected<void, ShimError> use_schema(std::string schema);
  /// Makes DuckDB's default follow `current`.
  std::expected<void, ShimError> use_current();

  /// The current attachment, or nothing for the private default.
  [[nodiscard]] const Attachment* current() const;
  [[nodiscard]] const std::string& current_schema() const noexcept { return schema_; }

  // NameContext
  [[nodiscard]] std::optional<std::string> internal_name(std::string_view alias) const override;
  [[nodiscard]] std::string current_internal() const override;
  [[nodiscard]] std::string current_alias() const override;
  [[nodiscard]] std::expected<std::string, sql::SqlError> external_source(
      const sql::ExternalCall& call) const override;
  /// Outside a transaction block the kept rows of the catalog tables; in a
  /// block, which sees its own snapshot and changes, the macros.
  [[nodiscard]] std::string catalog_table(std::string_view table,
                                          std::string_view internal_db) const override;

  /// Whether the statement being dispatched runs inside a transaction block.
  void set_in_block(bool in_block) noexcept { in_block_ = in_block; }
  /// A statement that may change a catalog was dispatched, or a transaction
  /// ended.
  void note_catalog_change() noexcept { catalog_changed_ = true; }
  /// Called before the session tells its client it is ready again: a change
  /// noted since then ends the kept catalog rows' generation.
  void settle() noexcept;
  /// Whole-table row counts kept for this session (shim/kept_counts).
  [[nodiscard]] KeptCounts& kept_counts() noexcept { return kept_counts_; }

  /// Takes the creation lock on (schema, table) of `entry`, waiting up to 30 s.
  std::expected<std::shared_ptr<CreationLock>, engine::Refuse> lock_table(
      const std::shared_ptr<DatabaseEntry>& entry, const std::string& schema,
      const std::string& table);
  /// Keeps a lock until the end of the open transaction.
  void hold_until_transaction_end(std::shared_ptr<CreationLock> lock);
  void release_transaction_locks() { txn_locks_.clear(); }

  /// SET default_transaction_read_only: every statement of the session runs
  /// read-only; one that would change any database is refused (25006).
  [[nodiscard]] bool read_only_session() const noexcept { return read_only_session_; }
  /// Turning it on makes the pin table first (see `pin_statement`).
  std::expected<void, engine::Failed> set_read_only_session(bool on);
  /// The statement that marks the open transaction as one that has written
  /// to this session's private default. The engine lets a transaction write
  /// to one database only, so any later change to another database (a
  /// sequence advanced inside a SELECT included) then fails before it runs.
  /// It deletes from an empty table: nothing changes, even when committed.
  [[nodiscard]] std::string pin_statement() const;
  /// SET statement_timeout: how long one statement may run, in
  /// milliseconds; 0 lets it run to its end.
  [[nodiscard]] std::uint32_t statement_timeout_ms() const noexcept {
    return statement_timeout_ms_;
  }
  void set_statement_timeout_ms(std::uint32_t ms) noexcept { statement_timeout_ms_ = ms; }
  /// Files this session's statements opened for the engine, while they are
  /// open: texts then name them by the user's paths, not the engine's.
  void remember_reads(const std::shared_ptr<const OpenedReads>& reads);
  [[nodiscard]] std::string user_paths(std::string text) const;

  /// A failure of the shim's own met inside the engine's work for this
  /// session's statement (a file a view reads, refused while the engine
  /// binds it). The engine passes on only a text, so the failure is kept
  /// here, the first one of a statement, for the session to answer with.
  void failed_in_engine(ShimError failure);
  /// The failure kept since the last call, taken.
  [[nodiscard]] std::optional<ShimError> take_failed_in_engine();
  /// The session whose statements run on the engine connection `ctx` tells
  /// of (nullptr for the shim's own connections): what an engine callback
  /// is told of the statement it serves.
  [[nodiscard]] static SessionNamespace* of_engine_connection(duckdb_client_context ctx);

 private:
  friend class Registry;
  SessionNamespace(Registry& registry, duckdb_connection conn, std::uint64_t id, int client_fd)
      : registry_(registry),
        conn_(conn),
        id_(id),
        client_fd_(client_fd),
        private_name_("__orvan_conn_" + std::to_string(id)) {}

  Registry& registry_;
  duckdb_connection conn_;
  std::uint64_t id_;
  int client_fd_;
  mutable std::optional<pid_t> client_process_;
  std::string private_name_;
  bool private_attached_ = false;
  std::vector<Attachment> attachments_;
  /// Recomputes every alias's read_only after an attach or a detach.
  void refresh_read_only();
  std::optional<std::string> home_;     // alias; nothing = private default
  std::optional<std::string> current_;  // alias; nothing = private default
  std::string schema_ = "public";
  std::vector<std::shared_ptr<CreationLock>> txn_locks_;
  bool read_only_session_ = false;
  bool in_block_ = false;
  bool catalog_changed_ = false;
  bool pin_made_ = false;
  std::uint32_t statement_timeout_ms_ = 0;
  std::vector<std::weak_ptr<const OpenedReads>> reads_;
  std::mutex failed_in_engine_mu_;  // the engine may bind on a thread of its own
  std::optional<ShimError> failed_in_engine_;
  /// Makes the session found by its connection's id (from open_session on).
  void enlist_connection();
  std::optional<idx_t> connection_id_;
  KeptCounts kept_counts_;
};

/// What current_database() shows while no database is current.
inline constexpr std::string_view kPrivateDefaultLabel = "default";
/// The name that reaches the home database whatever its alias.
inline constexpr std::string_view kPrimaryAlias = "local";

}  // namespace orvand::shim
