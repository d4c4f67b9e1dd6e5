#pragma once
// The process-wide registry of database files. DuckDB's attachments are
// instance-wide and it tells files apart by path string only, so every file
// is attached once, under an internal name, and sessions share it through
// reference counts. All physical ATTACH/DETACH runs on a private control
// connection under the registry's mutex.

#include <duckdb.h>

#include <sys/types.h>
#include "engine/handles.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/outcome.hpp"
#include "shim/namespace/catalog_snapshots.hpp"
#include "shim/namespace/creation_locks.hpp"

namespace orvand::shim {

class SessionNamespace;  // per wire connection, see shim/namespace/session_namespace.hpp

using engine::ShimError;

struct RegistryOptions {
  std::string init_user = "quenlo_internal_user";  // shown as the owner of every table
};

/// The views and macros a file held when it was attached that read files
/// by paths of their own (made where no statement judged them): their
/// names, lower-cased, found once by the statement shim.
struct UnjudgedDefinitions {
  std::mutex mu;
  bool scanned = false;
  std::set<std::string> names;
};

struct DatabaseEntry {
  std::uint64_t number = 0;
  std::string internal;  // "__orvan_db_<n>", never reused
  std::string path;      // canonical
  dev_t dev = 0;
  ino_t ino = 0;
  bool read_only = false;  // physical mode
  int references = 0;
  std::shared_ptr<CreationLockTable> locks = std::make_shared<CreationLockTable>();
  /// Held while a statement writes the file's table catalog: every session
  /// records its loads there, and the engine's column update path does not
  /// bear concurrent writers of one table.
  std::shared_ptr<std::timed_mutex> catalog_writes = std::make_shared<std::timed_mutex>();
  std::shared_ptr<UnjudgedDefinitions> unjudged = std::make_shared<UnjudgedDefinitions>();
};

/// How an attach asks for the file.
enum class AccessMode { ReadWrite, ReadOnly };

class Registry {
 public:
  /// Opens the control connection, attaches the internal system database and
  /// installs the catalog macros into it. `db` must outlive the registry.
  static std::expected<std::unique_ptr<Registry>, std::string> create(duckdb_database db,
                                                                      RegistryOptions options);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  /// Detaches what is still attached and closes the control connection.
  ~Registry();

  /// The namespace of a new wire session on `conn` (a connection of the same
  /// DuckDB instance): attaches its private default and makes it current.
  /// `client_fd` is the session's socket, -1 when there is none.
  std::expected<std::unique_ptr<SessionNamespace>, std::string> open_session(duckdb_connection conn,
                                                                             std::uint64_t id,
                                                                             int client_fd = -1);

  /// How long an attach waits for the engine to let go of the same file
  /// detached a moment ago (by a session that ended, or this one), and how
  /// often it looks again meanwhile.
  static constexpr std::chrono::milliseconds kPendingReleaseWait{30'000};
  static constexpr std::chrono::milliseconds kPendingReleasePoll{10};

  /// Takes a reference to the file at `path` (as the client sent it) for
  /// session `session`, attaching it physically on the first one. A file
  /// still being released after its last detach is waited for (up to
  /// `kPendingReleaseWait`, then 55006).
  /// A file private to another session is refused, unless the two sessions
  /// serve one client process (its pools attach its primary too).
  std::expected<std::shared_ptr<DatabaseEntry>, ShimError> acquire(std::string_view path,
                                                                   AccessMode mode,
                                                                   const SessionNamespace& session);
  /// Drops a reference; the last one detaches the file before returning.
  void release(const std::shared_ptr<DatabaseEntry>& entry);

  /// A plain CREATE DATABASE (not IF NOT EXISTS) is how a session makes its
  /// primary database: the new file stays private to `session` until it
  /// detaches it or ends (`end_private`, `forget_session`).
  std::expected<void, ShimError> create_database(std::string_view path, bool if_not_exists,
                                                 const SessionNamespace& session);
  std::expected<void, ShimError> drop_database(std::string_view path, bool if_exists,
                                               const SessionNamespace& session);
  /// The file of `entry` is no longer private to `session`.
  void end_private(const std::shared_ptr<DatabaseEntry>& entry, std::uint64_t session);
  /// Every file private to `session` becomes reachable by others.
  void forget_session(std::uint64_t session);

  /// A file `session` may not read even as bytes: another session's private
  /// primary or that primary's WAL (`exists` false when it is not there yet).
  struct UnreachableFile {
    std::string path;  // canonical
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  std::vector<UnreachableFile> unreachable_files(const SessionNamespace& session);

  /// A database file the engine has open, for any session.
  struct OpenFile {
    std::string path;  // canonical
    dev_t dev = 0;
    ino_t ino = 0;
  };
  std::vector<OpenFile> open_files();

  /// References held on the file at `path` (0 when not attached).
  int references(std::string_view path);
  /// The rows of a query of the engine's catalog (as text), run on the
  /// control connection: what is committed, outside any session's
  /// transaction.
  std::expected<std::vector<std::vector<std::string>>, engine::Failed> catalog_query(
      const std::string& sql);
  [[nodiscard]] const std::string& init_user() const noexcept { return options_.init_user; }
  /// The catalog rows kept between changes.
  [[nodiscard]] CatalogSnapshots& catalogs() noexcept { return *catalogs_; }

  // Private databases of sessions (":memory:"), attached and detached here so
  // that every physical change goes through the control connection.
  std::expected<void, std::string> attach_private(const std::string& name);
  void detach_private(const std::string& name);

 private:
  Registry(engine::ConnectionOwner control, RegistryOptions options)
      : control_(std::move(control)), options_(std::move(options)) {}

  static constexpr std::string_view kInternalPrefix = "__orvan_db_";
  struct PendingRelease {};
  std::expected<std::shared_ptr<DatabaseEntry>, std::variant<ShimError, PendingRelease>>
  acquire_locked(std::string_view path, AccessMode mode, const SessionNamespace& session);
  /// Whether an attach failed only because a file detached by us is not yet
  /// released by the engine; the caller holds mu_.
  bool pending_release_locked(std::string_view text) const;

  std::mutex mu_;
  engine::ConnectionOwner control_;
  RegistryOptions options_;
  std::unique_ptr<CatalogSnapshots> catalogs_;
  std::map<std::pair<dev_t, ino_t>, std::shared_ptr<DatabaseEntry>> entries_;
  struct PrivateOwner {
    std::uint64_t session = 0;
    pid_t client_process = 0;  // 0: not known, only the session itself
    std::string path;          // canonical, as created
  };
  /// Whether `session` may reach the file `key`; the caller holds mu_.
  bool may_reach_locked(const std::pair<dev_t, ino_t>& key, const SessionNamespace& session);
  std::map<std::pair<dev_t, ino_t>, PrivateOwner> private_to_;  // primaries of sessions
  std::uint64_t next_number_ = 1;
};

}  // namespace orvand::shim
