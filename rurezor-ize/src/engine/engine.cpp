/*
 * Opens, keeps and tears down one session's hold on an engine server, and caches what is known of
 * each database's catalog and tables. The start collects resources in a Parts value, taking either
 * a shared daemon's endpoint or a private server process, and builds the Engine from it only after
 * the last step, so an early return releases whatever was collected. Both roads join for the
 * schema, read-only mode and the persistent database, in that order. The caches share one mutex
 * and are keyed by lower-cased names.
 */
#include "engine/engine.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "daemon/engine_settings.hpp"
#include "engine/shared_daemon.hpp"
#include "errors/engine_error_classifier.hpp"
#include "errors/logged_error.hpp"
#include "orvandb/names.hpp"
#include "platform/log/log.hpp"

namespace rurezor::engine {
namespace {

using errors::ErrorCode;
namespace fs = std::filesystem;

// A connect that no engine answered: refused, reset, closed or timed out
// before any word of the protocol. An engine that answered with an error
// (too many clients, a failed login) is there, and the failure is its own.
bool engine_not_there(const orvandb::Error& error) {
  // An sqlstate can only come from a server that spoke, so a connection error without one counts
  // as silence.
  if (const auto* c = error.get_if<orvandb::Error::Connection>()) return !c->sqlstate;
  return error.get_if<orvandb::Error::Closed>() != nullptr ||
         error.get_if<orvandb::Error::Io>() != nullptr ||
         error.get_if<orvandb::Error::Timeout>() != nullptr;
}

// Next number to try for an ephemeral folder name, shared by all engines of this process; atomic
// so that concurrent starts draw different numbers.
std::atomic<std::uint64_t> g_start_counter{0};

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = platform::log::get("orvandb_mcp::engine");
  return logger;
}

// An unset variable gives nullopt and an empty one an empty string; expand_home tells the two
// apart.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// A TCP connection to host:port within the time-out, closed at once.
bool tcp_reachable(const std::string& endpoint, std::chrono::milliseconds timeout);

}  // namespace

// What a start has gathered so far. Members are destroyed in reverse order, so an early return
// closes the connection first, then stops the server, then removes the folder.
struct Engine::Parts {
  // First, so that a failed start removes the folder after the engine
  // server and the connection that use it are gone.
  PrivateDir ephemeral;
  // Set on the local road only, as daemon_endpoint is on the daemon road only; later code tells
  // the mode from which one is filled.
  std::optional<orvandb::OrvanProcess> process;
  std::optional<std::string> daemon_endpoint;
  std::unique_ptr<orvandb::Connection> connection;
  fs::path scratch_path;
  std::optional<fs::path> persistent_path;
  // Takes over the value of persistent_path when a read-only session finds no file, so at most one
  // of the two is set.
  std::optional<fs::path> missing_persistent;
  fs::path log_dir;
  std::optional<std::uint16_t> daemon_health_port;
};

// Initialisers run in the order of the class's declarations: the alias is computed from the stored
// scratch path and the search path statement from the alias, so those three members must stay
// declared in that order.
Engine::Engine(Parts parts)
    : ephemeral_(std::move(parts.ephemeral)),
      process_(std::move(parts.process)),
      daemon_endpoint_(std::move(parts.daemon_endpoint)),
      connection_(std::move(parts.connection)),
      scratch_path_(std::move(parts.scratch_path)),
      primary_alias_(alias_of_path(scratch_path_)),
      home_search_path_(fmt::format("SET search_path TO {}, public",
                                    orvandb::names::quote_identifier(primary_alias_))),
      persistent_path_(std::move(parts.persistent_path)),
      missing_persistent_(std::move(parts.missing_persistent)),
      log_dir_(std::move(parts.log_dir)),
      daemon_health_port_(parts.daemon_health_port) {}

Expected<std::unique_ptr<Engine>> Engine::start(std::optional<fs::path> persistent_path,
                                                fs::path log_dir, EngineLaunch launch,
                                                SessionAccess access) {
  const bool no_daemon = launch == EngineLaunch::PrivateServer;
  // 1. The persistent file's folder; folders made here are closed to others.
  std::optional<fs::path> persistent;
  const bool read_only = access == SessionAccess::ReadOnly;
  if (persistent_path) {
    // Expanded before the parent is taken; otherwise "~/data/x.orvan" would create a folder
    // literally called "~" in the working directory.
    persistent = expand_home(*persistent_path);
    const fs::path parent = persistent->parent_path();
    if (auto made = create_private_directories(parent); !made)
      return std::unexpected(
          McpError::make(ErrorCode::PermissionDenied,
                         fmt::format("Cannot create persistent-db directory: {}", made.error())));
  }

  // 2.-3. A fresh ephemeral directory for the primary database, made
  // exclusively; a name already taken moves on to the next number. Removed
  // again when any later step fails.
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  const auto pid = ::getpid();
  // The counter value is only the first number tried. A failed start does not give its number
  // back.
  auto ephemeral = make_private_dir(
      temp, [pid](std::uint64_t n) { return fmt::format("rurezor-ize-{}-{}", pid, n); },
      g_start_counter.fetch_add(1));
  if (!ephemeral)
    return std::unexpected(
        McpError::make(ErrorCode::InternalError,
                       fmt::format("Cannot create ephemeral directory: {}", ephemeral.error())));
  // Later starts go on after the number this one took.
  {
    const std::string name = ephemeral->path().filename().string();
    // Reads the number back from the name, after the last dash because the prefix has dashes too:
    // "rurezor-ize-4100-5" gives 5.
    const std::uint64_t taken = std::stoull(name.substr(name.rfind('-') + 1));
    // Raises the counter past the taken number and never lowers it. If this start drew 3 but got
    // folder 5, the counter goes from 4 to 6. A failed exchange reloads the current value, so the
    // loop also ends when another start has already gone further.
    std::uint64_t expected = g_start_counter.load();
    while (expected <= taken && !g_start_counter.compare_exchange_weak(expected, taken + 1)) {
    }
  }
  // Must be computed before the folder object is moved into the parts below.
  const fs::path scratch = ephemeral->path() / kPrimaryFileName;

  Parts parts;
  parts.ephemeral = std::move(*ephemeral);
  parts.scratch_path = scratch;
  parts.persistent_path = persistent;
  parts.log_dir = std::move(log_dir);

  // 4. Daemon mode, unless disabled or no daemon can be had.
  bool local = no_daemon;
  if (!no_daemon) {
    auto daemon = shared_daemon::reuse_or_spawn_daemon();
    // Having no daemon is not an error to the caller: the reason is only logged and the local road
    // is taken.
    if (!daemon) {
      log()->debug("daemon unavailable, falling back to local mode error={:?}", daemon.error());
      local = true;
    } else {
      // The scratch file lies in the folder just made for this start, so replacing it touches no
      // other session's data.
      auto conn = orvandb::Connection::connect(daemon->orvand_endpoint, scratch.string(),
                                               orvandb::CreateMode::CreateAndReplace);
      if (!conn) {
        // Once a daemon is found, a failed connect ends the start; it does not fall back to a
        // private server. The report goes out for both kinds of failure below.
        shared_daemon::report_orvand_error();
        // Nothing answered at the recorded endpoint: the daemon is replacing
        // its engine (the record still names the old one). That passes in
        // seconds, and the caller can simply ask again.
        if (engine_not_there(conn.error())) {
          log()->info("daemon engine not answering endpoint={:?} err={:?}", daemon->orvand_endpoint,
                      errors::logged_text(conn.error().display()));
          return std::unexpected(
              McpError::make(ErrorCode::ConnectionLost,
                             "The shared engine server is not answering; the daemon is "
                             "restarting it")
                  .with_suggestion("Retry in a few seconds, once the daemon has restarted its "
                                   "engine server."));
        }
        return std::unexpected(
            McpError::make(ErrorCode::InternalError,
                           fmt::format("Failed to connect to daemon orvand at {}: {}",
                                       daemon->orvand_endpoint, conn.error().display())));
      }
      parts.connection = std::make_unique<orvandb::Connection>(std::move(*conn));
      // This value is what marks the finished engine as being in daemon mode.
      parts.daemon_endpoint = daemon->orvand_endpoint;
      parts.daemon_health_port = daemon->health_port;
    }
  }

  // 5. Local mode: a private engine server.
  if (local) {
    // Reads the folder from the parts, because the log_dir parameter has already been moved from.
    auto process = orvandb::OrvanProcess::start_classified(
        std::nullopt, daemon::engine_server_parameters(parts.log_dir));
    if (!process) {
      // A missing executable gets its own error code, so callers can tell it from a server that
      // was found but failed to start.
      const bool missing = process.error().kind == orvandb::StartFailure::Kind::ExecutableNotFound;
      return std::unexpected(
          McpError::make(missing ? ErrorCode::OrvandNotFound : ErrorCode::InternalError,
                         process.error().error.display()));
    }
    // Stored before connecting, so that the parts own the running server and a failed connect
    // still stops it.
    parts.process.emplace(std::move(*process));
    auto conn = orvandb::Connection::make(*parts.process, scratch.string(),
                                          orvandb::CreateMode::CreateAndReplace);
    if (!conn)
      return std::unexpected(McpError::make(
          ErrorCode::InternalError, fmt::format("Failed to connect: {}", conn.error().display())));
    parts.connection = std::make_unique<orvandb::Connection>(std::move(*conn));
  }

  // 6. Either road's connection: the public schema, a heartbeat that tells
  // the daemon a session is there, read-only mode, the persistent database.
  if (auto schema = bootstrap_public_schema(*parts.connection); !schema)
    return std::unexpected(schema.error());
  if (parts.daemon_health_port) shared_daemon::send_heartbeat(*parts.daemon_health_port);
  // Comes after the bootstrap, which has to create a schema, and before the attach, which makes no
  // file in a read-only session.
  if (read_only) parts.connection->set_read_only(true);
  auto attached =
      attach_persistent_database(*parts.connection, persistent, alias_of_path(scratch), access);
  if (!attached) return std::unexpected(attached.error());
  // False also means that no persistent path was given; the exchange then moves an empty value and
  // both members stay empty.
  if (!*attached) parts.missing_persistent = std::exchange(parts.persistent_path, std::nullopt);

  // The constructor is private, so make_unique cannot call it.
  return std::unique_ptr<Engine>(new Engine(std::move(parts)));
}

Engine::~Engine() {
  // A shared server outlives the session and would keep the scratch database attached. This needs
  // the connection, so it comes before any release; a private server needs no detach, as it stops
  // below.
  if (daemon_endpoint_ && connection_)
    (void)connection_->execute_command(
        fmt::format("DETACH DATABASE {}", orvandb::names::quote_identifier(primary_alias())));
  // Assigning an empty value releases the folder now. Left to the member destructors, the order
  // would be reversed, with the connection going first.
  ephemeral_ = PrivateDir{};
  // The private engine server stops before the session's connection to it closes.
  process_.reset();
  daemon_endpoint_.reset();
  connection_.reset();
}

// A start fills exactly one of the two sources, so the order of the checks decides nothing; asking
// a private server can itself fail.
Expected<std::string> Engine::endpoint() const {
  if (daemon_endpoint_) return *daemon_endpoint_;
  if (process_) {
    auto e = process_->endpoint();
    if (!e) return std::unexpected(McpError::make(ErrorCode::InternalError, e.error().display()));
    return *e;
  }
  return std::unexpected(McpError::make(ErrorCode::InternalError, "no orvand endpoint available"));
}

// A private server is judged by whether it still has a process id, without touching the network;
// only the daemon's endpoint is probed.
bool Engine::orvand_running() {
  if (process_) return process_->pid().has_value();
  if (daemon_endpoint_) return tcp_reachable(*daemon_endpoint_, std::chrono::milliseconds(300));
  return shared_daemon::live_daemon_known();
}

std::optional<fs::path> Engine::latest_orvand_log() const {
  std::error_code ec;
  fs::directory_iterator it(log_dir_, ec);
  // A log folder that is missing or unreadable counts as having no logs.
  if (ec) return std::nullopt;
  std::vector<std::pair<fs::file_time_type, fs::path>> logs;
  // If the listing fails part-way, the files found until then still compete.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (auto found = is_orvand_log_file(*it)) logs.push_back(std::move(*found));
  }
  if (logs.empty()) return std::nullopt;
  // Newest first; files with equal times keep their listing order.
  std::stable_sort(logs.begin(), logs.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  return logs.front().second;
}

// The key selects the cached answer, while the alias names the database in the SQL. The lock is
// not held during the query, so two callers that both miss each run it. A failed query stores
// nothing and the next call asks again.
Expected<bool> Engine::table_catalog_exists(std::string_view key, std::string_view alias) {
  const std::string k = ascii_lower(key);
  {
    std::lock_guard lock(catalog_mutex_);
    if (auto it = catalog_known_.find(k); it != catalog_known_.end()) return it->second;
  }
  auto rows = query_json(fmt::format(
      "SELECT tablename FROM {}.pg_catalog.pg_tables WHERE schemaname = 'public' AND tablename = "
      "{}",
      orvandb::names::quote_identifier(alias), orvandb::names::quote_literal("_table_catalog")));
  if (!rows) return std::unexpected(std::move(rows).error());
  const bool exists = !rows->empty();
  std::lock_guard lock(catalog_mutex_);
  catalog_known_[k] = exists;
  return exists;
}

// Fills both caches, so table_catalog_exists then answers true without a query. An existence
// answer found by query alone does not count as set up.
void Engine::remember_catalog(std::string_view key) {
  std::lock_guard lock(catalog_mutex_);
  catalog_known_[ascii_lower(key)] = true;
  catalog_set_up_.insert(ascii_lower(key));
}

// False means that no set-up was recorded on this engine, not that the catalog is absent.
bool Engine::catalog_set_up(std::string_view key) const {
  std::lock_guard lock(catalog_mutex_);
  return catalog_set_up_.contains(ascii_lower(key));
}

void Engine::forget_catalog(std::string_view key) {
  std::lock_guard lock(catalog_mutex_);
  catalog_known_.erase(ascii_lower(key));
  catalog_set_up_.erase(ascii_lower(key));
}

// Returns a copy, which the caller can use without the lock. An empty set means that no tables
// were seen; nullopt means that nothing was recorded yet.
std::optional<std::set<std::string>> Engine::tables_seen(std::string_view key) const {
  std::lock_guard lock(catalog_mutex_);
  auto it = tables_seen_.find(ascii_lower(key));
  if (it == tables_seen_.end()) return std::nullopt;
  return it->second;
}

void Engine::remember_tables_seen(std::string_view key, std::set<std::string> tables) {
  std::lock_guard lock(catalog_mutex_);
  tables_seen_[ascii_lower(key)] = std::move(tables);
}

// Without an earlier record nothing is added, since a set holding just this table would pass for
// the full list. Only the key is lower-cased; the table name is kept as given.
void Engine::note_table_seen(std::string_view key, std::string_view table) {
  std::lock_guard lock(catalog_mutex_);
  auto it = tables_seen_.find(ascii_lower(key));
  if (it != tables_seen_.end()) it->second.emplace(table);
}

void Engine::forget_tables_seen(std::string_view key) {
  std::lock_guard lock(catalog_mutex_);
  tables_seen_.erase(ascii_lower(key));
}

// --- free services ------------------------------------------------------------

fs::path expand_home(const fs::path& path) {
  // With HOME as "/home/u", "~/db/x.orvan" becomes "/home/u/db/x.orvan": the first two characters
  // are dropped and the home folder and a separator put in front. A lone "~" and "~name/x" come
  // back unchanged.
  const std::string text = path.string();
  if (text.size() < 2 || text[0] != '~' || (text[1] != '/' && text[1] != '\\')) return path;
  std::optional<std::string> home;
  // First match wins. An empty USERPROFILE or HOME is passed over, while the drive and path pair
  // counts as soon as both are set.
  if (auto profile = env("USERPROFILE"); profile && !profile->empty()) {
    home = *profile;
  } else if (auto drive = env("HOMEDRIVE"), hpath = env("HOMEPATH"); drive && hpath) {
    home = *drive + *hpath;
  } else if (auto h = env("HOME"); h && !h->empty()) {
    // Linux stands in for the profile variables with HOME.
    home = *h;
  }
  if (!home) return path;
  // The platform's separator joins the home folder and the rest.
  return fs::path(*home + std::string(1, static_cast<char>(fs::path::preferred_separator)) +
                  text.substr(2));
}

std::string alias_of_path(const fs::path& path) {
  // Only the last extension is dropped: "sales.eu.orvan" gives "sales.eu". A path ending in a
  // separator has no stem.
  const std::string stem = path.stem().string();
  if (stem.empty()) return "scratch";
  return stem;
}

Expected<void> bootstrap_public_schema(orvandb::Connection& connection) {
  if (auto r = connection.execute_command("CREATE SCHEMA IF NOT EXISTS public"); !r)
    return std::unexpected(
        McpError::make(ErrorCode::InternalError,
                       fmt::format("Failed to bootstrap public schema: {}", r.error().display())));
  return {};
}

Expected<bool> attach_persistent_database(orvandb::Connection& connection,
                                          const std::optional<fs::path>& persistent,
                                          std::string_view primary_alias, SessionAccess access) {
  // False is not a failure: either no file was asked for, or a read-only session found none.
  if (!persistent) return false;
  const std::string p = orvandb::names::quote_identifier(persistent->string());
  std::error_code ec;
  (void)fs::status(*persistent, ec);
  // A path whose status cannot be read is treated like a missing file.
  if (ec || !fs::exists(*persistent, ec)) {
    // A read-only session makes no file: the database is simply absent.
    if (access == SessionAccess::ReadOnly) return false;
    // IF NOT EXISTS keeps this from failing when the file appears between the check and the
    // statement.
    if (auto r = connection.execute_command(fmt::format("CREATE DATABASE IF NOT EXISTS {}", p)); !r)
      return std::unexpected(McpError::make(
          ErrorCode::InternalError,
          fmt::format("Failed to create persistent database: {}", r.error().display())));
  }
  if (auto r = connection.execute_command(fmt::format(
          "ATTACH DATABASE {} AS {}", p, orvandb::names::quote_identifier(kPersistentAlias)));
      !r)
    return std::unexpected(McpError::make(
        ErrorCode::InternalError,
        fmt::format("Failed to attach persistent database: {}", r.error().display())));
  // Reached only after an attach. It ties schema lookup to the primary now that a second database
  // is present; the alias goes in as a string literal here, not as an identifier.
  if (auto r = connection.execute_command(
          fmt::format("SET schema_search_path = {}", orvandb::names::quote_literal(primary_alias)));
      !r)
    return std::unexpected(
        McpError::make(ErrorCode::InternalError,
                       fmt::format("Failed to pin schema_search_path: {}", r.error().display())));
  return true;
}

std::optional<std::pair<fs::file_time_type, fs::path>> is_orvand_log_file(
    const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  if (name.size() < 6 || !name.starts_with("orvand")) return std::nullopt;
  // The text after the last dot decides: "orvand-2.LOG" passes, "orvand.log.gz" does not.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || ascii_lower(std::string_view(name).substr(dot + 1)) != "log")
    return std::nullopt;
  std::error_code ec;
  const auto time = entry.last_write_time(ec);
  // A file that vanishes between listing and this call is skipped and does not fail the search.
  if (ec) return std::nullopt;
  return std::pair{time, entry.path()};
}

std::vector<std::string> filter_internal_tables(std::vector<std::string> names) {
  std::erase_if(names, [](const std::string& n) { return n.starts_with(kInternalTablePrefix); });
  return names;
}

McpError to_mcp_error(orvandb::Error error) {
  return errors::classify_engine_error(std::move(error));
}

namespace {

bool tcp_reachable(const std::string& endpoint, std::chrono::milliseconds timeout) {
  // Splits at the last colon, because an IPv6 host has colons of its own: "[::1]:7000" gives
  // "[::1]" and "7000". The brackets then come off, as getaddrinfo takes the bare address.
  const auto colon = endpoint.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = endpoint.substr(0, colon);
  const std::string port = endpoint.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // The family stays zero, which is AF_UNSPEC, so IPv4 and IPv6 addresses are both returned.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  // Stops at the first address that accepts. The time-out applies to each address in turn.
  for (addrinfo* a = found; a && !ok; a = a->ai_next) {
    // Non-blocking, so connect returns at once and poll below bounds the wait; a blocking connect
    // could hang far longer.
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        // A refused connection also wakes poll, so being writable proves nothing; SO_ERROR holds
        // the real outcome, zero when connected.
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return ok;
}

}  // namespace

}  // namespace rurezor::engine
