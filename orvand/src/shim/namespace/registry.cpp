#include "shim/namespace/registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <orvandb/core/protocol/codes.hpp>
#include <thread>

#include "engine/duck_exec.hpp"
#include "platform/unique_fd.hpp"
#include "process/log.hpp"
#include "shim/namespace/catalog_macros.hpp"
#include "shim/namespace/kept_counts.hpp"
#include "shim/namespace/session_namespace.hpp"
#include "sql/quote.hpp"

namespace orvand::shim {

namespace {

namespace sqlstate = orvandb::core::protocol::sqlstate;
using sql::quote_identifier;
using sql::quote_literal;

engine::Refuse refuse(std::string_view state, std::string message) {
  return engine::Refuse{std::string(state), std::move(message)};
}

// The absolute form of a client path, relative to the server's working
// directory, with symbolic links resolved when the file exists.
// Another session's primary database: its tables are that session's alone.
engine::Refuse private_refusal(std::string_view path) {
  return refuse(sqlstate::kInsufficientPrivilege,
                "permission denied for database \"" + std::string(path) +
                    "\": it is the primary database of another session");
}

std::string absolute_path(std::string_view path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(std::string(path)), ec);
  if (ec) return std::string(path);
  char buf[PATH_MAX];
  if (::realpath(abs.c_str(), buf) != nullptr) return buf;
  // Missing file: resolve the directory, keep the name.
  if (::realpath(abs.parent_path().c_str(), buf) != nullptr) {
    return (std::filesystem::path(buf) / abs.filename()).string();
  }
  return abs.lexically_normal().string();
}

// "… (PID 1234) …" → "1234", or "" when absent.
std::string pid_of(std::string_view text) {
  auto at = text.find("(PID ");
  if (at == std::string_view::npos) return {};
  at += 5;
  auto end = text.find(')', at);
  if (end == std::string_view::npos) return {};
  return std::string(text.substr(at, end - at));
}

// A new database file holding an empty schema `public`, made by an engine
// instance of its own that is closed again at once. Attached to the shared
// instance instead, the new database would be seen by every transaction
// that scans the whole catalog meanwhile, and a long one (a load that reads
// table definitions) would keep it, and with it the file, attached after
// its detach: the session's own attach of the file would then conflict.
std::expected<void, engine::Failed> make_database_file(const std::string& path) {
  engine::ConfigOwner config;
  if (duckdb_create_config(config.out()) != DuckDBSuccess)
    return std::unexpected(
        engine::Failed{DUCKDB_ERROR_INTERNAL, "cannot configure a new database"});
  (void)duckdb_set_config(config.get(), "threads", "1");
  (void)duckdb_set_config(config.get(), "autoload_known_extensions", "false");
  engine::DatabaseOwner db;
  char* error = nullptr;
  const duckdb_state opened = duckdb_open_ext(path.c_str(), db.out(), config.get(), &error);
  config.reset();
  if (opened != DuckDBSuccess) {
    std::string text = error ? error : "cannot create the database file";
    duckdb_free(error);
    return std::unexpected(engine::Failed{DUCKDB_ERROR_IO, std::move(text)});
  }
  engine::ConnectionOwner conn;
  if (duckdb_connect(db.get(), conn.out()) != DuckDBSuccess)
    return std::unexpected(engine::Failed{DUCKDB_ERROR_INTERNAL, "cannot open the new database"});
  return engine::execute(conn.get(), "CREATE SCHEMA public");
}

}  // namespace

std::expected<std::unique_ptr<Registry>, std::string> Registry::create(duckdb_database db,
                                                                       RegistryOptions options) {
  engine::ConnectionOwner owned;
  if (duckdb_connect(db, owned.out()) != DuckDBSuccess)
    return std::unexpected("cannot open the control connection");
  const duckdb_connection control = owned.get();
  std::unique_ptr<Registry> reg(new Registry(std::move(owned), std::move(options)));
  auto installed = install_catalog_macros(control, reg->options_.init_user);
  if (!installed) return std::unexpected(installed.error().message);
  auto catalogs = CatalogSnapshots::install(db, control);
  if (!catalogs) return std::unexpected(catalogs.error());
  reg->catalogs_ = std::move(*catalogs);
  if (auto counts = install_kept_counts_function(control); !counts)
    return std::unexpected(counts.error());
  return reg;
}

Registry::~Registry() {
  std::lock_guard lock(mu_);
  for (auto& [key, entry] : entries_) {
    (void)engine::execute(control_.get(), "CHECKPOINT " + quote_identifier(entry->internal));
    (void)engine::execute(control_.get(), "DETACH " + quote_identifier(entry->internal));
  }
  entries_.clear();
  catalogs_.reset();
  // The control connection closes after every catalog function it holds.
  control_.reset();
}

std::expected<std::unique_ptr<SessionNamespace>, std::string> Registry::open_session(
    duckdb_connection conn, std::uint64_t id, int client_fd) {
  std::unique_ptr<SessionNamespace> ns(new SessionNamespace(*this, conn, id, client_fd));
  ns->enlist_connection();
  auto attached = attach_private(ns->private_name());
  if (!attached) return std::unexpected(attached.error());
  ns->private_attached_ = true;
  auto used = ns->use_current();
  if (!used) return std::unexpected(std::get<engine::Failed>(used.error()).message);
  return ns;
}

std::expected<void, std::string> Registry::attach_private(const std::string& name) {
  std::lock_guard lock(mu_);
  auto r = engine::execute(control_.get(), "ATTACH ':memory:' AS " + quote_identifier(name));
  if (!r) return std::unexpected(r.error().message);
  r = engine::execute(control_.get(), "CREATE SCHEMA " + quote_identifier(name) + ".public");
  if (!r) return std::unexpected(r.error().message);
  return {};
}

void Registry::detach_private(const std::string& name) {
  std::lock_guard lock(mu_);
  (void)engine::execute(control_.get(), "DETACH " + quote_identifier(name));
}

std::expected<std::shared_ptr<DatabaseEntry>, ShimError> Registry::acquire(
    std::string_view path, AccessMode mode, const SessionNamespace& session) {
  const auto deadline = std::chrono::steady_clock::now() + kPendingReleaseWait;
  for (;;) {
    std::unique_lock lock(mu_);
    auto got = acquire_locked(path, mode, session);
    if (got) return std::move(*got);
    if (auto* failed = std::get_if<ShimError>(&got.error())) return std::unexpected(*failed);
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(
          refuse(sqlstate::kObjectInUse, "database file \"" + std::string(path) +
                                             "\" is still being released by a session that ended; "
                                             "try again"));
    }
    lock.unlock();
    std::this_thread::sleep_for(kPendingReleasePoll);
  }
}

// A detached file stays open in the engine until every transaction that
// began before its detach has ended (another session's long statement, a
// catalog read of all databases); attaching it again meanwhile conflicts
// with the old, detached name. The caller waits for that release.
bool Registry::pending_release_locked(std::string_view text) const {
  if (text.find("Unique file handle conflict") == std::string_view::npos) return false;
  constexpr std::string_view marker = "attached by database \"";
  auto at = text.find(marker);
  if (at == std::string_view::npos) return false;
  at += marker.size();
  const auto end = text.find('"', at);
  if (end == std::string_view::npos) return false;
  const std::string_view holder = text.substr(at, end - at);
  if (!holder.starts_with(kInternalPrefix)) return false;
  for (const auto& [key, entry] : entries_)
    if (entry->internal == holder) return false;
  return true;
}

std::expected<std::shared_ptr<DatabaseEntry>, std::variant<ShimError, Registry::PendingRelease>>
Registry::acquire_locked(std::string_view path, AccessMode mode, const SessionNamespace& session) {
  const std::string canonical = absolute_path(path);
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(refuse(
        sqlstate::kUndefinedFile,
        "could not open database file \"" + std::string(path) + "\": No such file or directory"));
  }
  const auto key = std::make_pair(st.st_dev, st.st_ino);
  if (!may_reach_locked(key, session)) return std::unexpected(private_refusal(path));
  if (auto it = entries_.find(key); it != entries_.end()) {
    ++it->second->references;
    return it->second;
  }

  auto entry = std::make_shared<DatabaseEntry>();
  entry->number = next_number_++;
  entry->internal = std::string(kInternalPrefix) + std::to_string(entry->number);
  entry->path = canonical;
  entry->dev = st.st_dev;
  entry->ino = st.st_ino;
  // Attach read-write whenever possible so that later writable holders fit;
  // a per-connection read-only flag enforces read-only aliases.
  entry->read_only = ::access(canonical.c_str(), W_OK) != 0;
  (void)mode;
  const std::string attach =
      "ATTACH " + quote_literal(canonical) + " AS " + quote_identifier(entry->internal);
  auto r = engine::execute(control_.get(), attach + (entry->read_only ? " (READ_ONLY)" : ""));
  if (!r && !entry->read_only && r.error().message.find("read-only mode") != std::string::npos) {
    // Another process holds it read-only: sharing it read-only still works.
    entry->read_only = true;
    r = engine::execute(control_.get(), attach + " (READ_ONLY)");
  }
  if (!r) {
    // The engine tells these failures of an attach apart by their texts
    // alone (one error family holds them all).
    const auto& text = r.error().message;
    if (pending_release_locked(text)) return std::unexpected(PendingRelease{});
    if (text.find("Could not set lock on file") != std::string::npos) {
      const auto pid = pid_of(text);
      return std::unexpected(refuse(sqlstate::kLockNotAvailable,
                                    "could not lock database file \"" + std::string(path) +
                                        "\": it is in use by another process" +
                                        (pid.empty() ? std::string() : " (PID " + pid + ")")));
    }
    if (text.find("not a valid DuckDB database file") != std::string::npos) {
      return std::unexpected(refuse(sqlstate::kBadCopyFileFormat,
                                    "file \"" + std::string(path) + "\" is not a database file"));
    }
    return std::unexpected(r.error());
  }
  if (!entry->read_only) {
    // Files made elsewhere may hold only `main`; search paths need `public`.
    (void)engine::execute(control_.get(), "CREATE SCHEMA IF NOT EXISTS " +
                                              quote_identifier(entry->internal) + ".public");
  }
  // A session's primary was made empty here: it holds no definitions to
  // look through.
  if (private_to_.contains(key)) entry->unjudged->scanned = true;
  entry->references = 1;
  entries_.emplace(key, entry);
  return entry;
}

void Registry::release(const std::shared_ptr<DatabaseEntry>& entry) {
  std::lock_guard lock(mu_);
  if (--entry->references > 0) return;
  // The file must be free when the client hears back: it may delete it next.
  if (auto r = engine::execute(control_.get(), "CHECKPOINT " + quote_identifier(entry->internal));
      !r) {
    process::log_warn("checkpoint-failed",
                      {{"internal", entry->internal}, {"error", r.error().message}});
  }
  if (auto r = engine::execute(control_.get(), "DETACH " + quote_identifier(entry->internal)); !r) {
    process::log_warn("detach-failed",
                      {{"internal", entry->internal}, {"error", r.error().message}});
  }
  entries_.erase(std::make_pair(entry->dev, entry->ino));
}

std::expected<void, ShimError> Registry::create_database(std::string_view path, bool if_not_exists,
                                                         const SessionNamespace& session) {
  const std::string canonical = absolute_path(path);
  // Looked up before the lock: it reads the process table.
  const pid_t client_process = if_not_exists ? 0 : session.client_process();
  std::lock_guard lock(mu_);
  struct stat st {};
  // Only stat: opening and closing an attached file would drop the
  // process's lock on it.
  if (::stat(canonical.c_str(), &st) == 0) {
    if (if_not_exists) return {};
    return std::unexpected(refuse(sqlstate::kDuplicateDatabase,
                                  "database \"" + std::string(path) + "\" already exists"));
  }
  const auto parent = std::filesystem::path(canonical).parent_path();
  std::error_code ec;
  if (!std::filesystem::is_directory(parent, ec)) {
    return std::unexpected(refuse(
        sqlstate::kUndefinedFile,
        "could not create database file \"" + std::string(path) + "\": No such file or directory"));
  }
  if (auto made = make_database_file(canonical); !made) return std::unexpected(made.error());
  if (!if_not_exists && ::stat(canonical.c_str(), &st) == 0) {
    private_to_[std::make_pair(st.st_dev, st.st_ino)] =
        PrivateOwner{session.id(), client_process, canonical};
  }
  return {};
}

bool Registry::may_reach_locked(const std::pair<dev_t, ino_t>& key,
                                const SessionNamespace& session) {
  auto it = private_to_.find(key);
  if (it == private_to_.end() || it->second.session == session.id()) return true;
  return it->second.client_process != 0 && it->second.client_process == session.client_process();
}

std::vector<Registry::UnreachableFile> Registry::unreachable_files(
    const SessionNamespace& session) {
  (void)session.client_process();  // looked up before the lock: it reads the process table
  std::lock_guard lock(mu_);
  std::vector<UnreachableFile> out;
  for (const auto& [key, owner] : private_to_) {
    if (may_reach_locked(key, session)) continue;
    out.push_back(UnreachableFile{owner.path, true, key.first, key.second});
    UnreachableFile wal{owner.path + ".wal", false, 0, 0};
    struct stat st {};
    if (::stat(wal.path.c_str(), &st) == 0) {
      wal.exists = true;
      wal.dev = st.st_dev;
      wal.ino = st.st_ino;
    }
    out.push_back(std::move(wal));
  }
  return out;
}

std::vector<Registry::OpenFile> Registry::open_files() {
  std::lock_guard lock(mu_);
  std::vector<OpenFile> out;
  for (const auto& [key, entry] : entries_)
    out.push_back(OpenFile{entry->path, key.first, key.second});
  // A primary being created is open before it is attached.
  for (const auto& [key, owner] : private_to_)
    if (!entries_.contains(key)) out.push_back(OpenFile{owner.path, key.first, key.second});
  return out;
}

void Registry::end_private(const std::shared_ptr<DatabaseEntry>& entry, std::uint64_t session) {
  std::lock_guard lock(mu_);
  auto it = private_to_.find(std::make_pair(entry->dev, entry->ino));
  if (it != private_to_.end() && it->second.session == session) private_to_.erase(it);
}

void Registry::forget_session(std::uint64_t session) {
  std::lock_guard lock(mu_);
  std::erase_if(private_to_, [&](const auto& kv) { return kv.second.session == session; });
}

namespace {

// The engine's database files carry their format's mark at byte 8.
bool has_database_header(int fd) {
  char head[12];
  return ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
         std::memcmp(head + 8, "DUCK", 4) == 0;
}

}  // namespace

std::expected<void, ShimError> Registry::drop_database(std::string_view path, bool if_exists,
                                                       const SessionNamespace& session) {
  const std::string shown(path);
  const auto missing = [&]() -> std::expected<void, ShimError> {
    if (if_exists) return {};
    return std::unexpected(
        refuse(sqlstate::kInvalidCatalogName, "database \"" + shown + "\" does not exist"));
  };
  const auto not_database = [&](std::string_view why) -> std::expected<void, ShimError> {
    return std::unexpected(refuse(sqlstate::kBadCopyFileFormat,
                                  "cannot drop database \"" + shown + "\": " + std::string(why)));
  };
  const auto failed = [&](int e) -> std::expected<void, ShimError> {
    const auto state =
        (e == EACCES || e == EPERM) ? sqlstate::kInsufficientPrivilege : sqlstate::kInternalError;
    return std::unexpected(
        refuse(state, "cannot drop database \"" + shown + "\": " + std::strerror(e)));
  };
  // The folder is opened once; the file is judged on what is opened in it
  // and removed from that folder only while its entry is still that file.
  const std::filesystem::path given(shown);
  const std::string name = given.filename().string();
  if (name.empty() || name == "." || name == "..") return not_database("it is not a file");
  const std::filesystem::path parent =
      given.parent_path().empty() ? std::filesystem::path(".") : given.parent_path();
  const platform::UniqueFd folder(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return errno == ENOENT || errno == ENOTDIR ? missing() : failed(errno);
  struct stat entry {};
  if (::fstatat(folder.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? missing() : failed(errno);
  if (S_ISLNK(entry.st_mode)) return not_database("it is a symbolic link, not a database file");
  if (!S_ISREG(entry.st_mode)) return not_database("it is not a database file");
  const platform::UniqueFd file(
      ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return failed(errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return failed(errno);
  const auto key = std::make_pair(st.st_dev, st.st_ino);
  const auto in_use = [&]() -> std::expected<void, ShimError> {
    return std::unexpected(refuse(sqlstate::kObjectInUse,
                                  "cannot drop database \"" + shown + "\": database is in use"));
  };

  std::lock_guard lock(mu_);
  if (!may_reach_locked(key, session)) return std::unexpected(private_refusal(path));
  if (entries_.contains(key)) return in_use();
  // The write-ahead log of a database some session has open, by any name.
  for (const auto& [open_key, open] : entries_) {
    struct stat wal {};
    if (::stat((open->path + ".wal").c_str(), &wal) == 0 && wal.st_dev == st.st_dev &&
        wal.st_ino == st.st_ino)
      return in_use();
  }
  if (name.ends_with(".wal")) {
    struct stat base {};
    const std::string base_name = name.substr(0, name.size() - 4);
    if (::fstatat(folder.get(), base_name.c_str(), &base, 0) == 0 &&
        (entries_.contains(std::make_pair(base.st_dev, base.st_ino)) ||
         private_to_.contains(std::make_pair(base.st_dev, base.st_ino))))
      return in_use();
    return not_database("it is a write-ahead log, not a database file");
  }
  if (!has_database_header(file.get())) return not_database("it is not a database file");
  struct stat again {};
  if (::fstatat(folder.get(), name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
      again.st_dev != st.st_dev || again.st_ino != st.st_ino)
    return not_database("the file changed while it was judged");
  private_to_.erase(key);
  if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) return failed(errno);
  // Its own write-ahead log goes with it; a link of that name is removed
  // itself, never what it leads to.
  const std::string wal = name + ".wal";
  struct stat wal_entry {};
  if (::fstatat(folder.get(), wal.c_str(), &wal_entry, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISDIR(wal_entry.st_mode) && ::unlinkat(folder.get(), wal.c_str(), 0) != 0 &&
      errno != ENOENT)
    return failed(errno);
  return {};
}

std::expected<std::vector<std::vector<std::string>>, engine::Failed> Registry::catalog_query(
    const std::string& sql) {
  std::lock_guard lock(mu_);
  return engine::query_text(control_.get(), sql);
}

int Registry::references(std::string_view path) {
  const std::string canonical = absolute_path(path);
  std::lock_guard lock(mu_);
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) return 0;
  auto it = entries_.find(std::make_pair(st.st_dev, st.st_ino));
  return it == entries_.end() ? 0 : it->second->references;
}

}  // namespace orvand::shim
