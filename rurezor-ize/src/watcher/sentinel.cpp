/*
 * Carries one announced file from its sentinel to a settled end. process_ready_file derives the
 * data file's name, opens that file once and appends its rows through the folder's connection
 * pool, with a single retry on a rebuilt pool when the connection was lost. Success deletes both
 * files, then updates the counters, the catalog and the subscribers; failure moves them into the
 * failed folder beside a JSON report. Several tasks share one FolderContext, so its pool and its
 * counters are each reached under their own mutex.
 */
#include "watcher/sentinel.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "daemon/unique_fd.hpp"
#include "engine/engine.hpp"
#include "errors/engine_error_classifier.hpp"
#include "errors/engine_error_kind.hpp"
#include "errors/error_code.hpp"
#include "errors/logged_error.hpp"
#include "ingest/pooled_runner.hpp"
#include "platform/log/log.hpp"
#include "platform/mcp/json_rpc.hpp"
#include "platform/text/utf8.hpp"
#include "subscriptions/subscriptions.hpp"
#include "table_catalog/table_catalog.hpp"

namespace rurezor::watcher {
namespace {

using errors::ErrorCode;
using errors::McpError;
namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& log() {
  // Looked up once, on first use; the initialisation of a local static is thread-safe.
  static const auto logger = platform::log::get("orvandb_mcp::watcher");
  return logger;
}

McpError internal(std::string message) {
  return McpError::make(ErrorCode::InternalError, std::move(message));
}

bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Follows links, so a dangling link counts as absent.
bool exists_following(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The data file opened without following a link, when it is a regular
// file: the load reads this descriptor, never the name again.
daemon::UniqueFd open_data_file(const fs::path& data) {
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from hanging on a FIFO
  // without a writer. The type is then read from the descriptor, so it describes exactly the file
  // that was opened.
  daemon::UniqueFd fd(::open(data.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.valid() && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.reset();
  return fd;
}

// The descriptor's name as this process and the engine (same user) open it.
fs::path descriptor_path(const daemon::UniqueFd& fd) {
  // Holds the process number because in another process /proc/self would mean that process. The
  // path works only while fd stays open, so the caller must keep it until the load is over.
  return fmt::format("/proc/{}/fd/{}", ::getpid(), fd.get());
}

// `message` naming the data file as the folder has it.
void name_data_file(McpError& error, const std::string& opened, const std::string& data) {
  // The search resumes behind the inserted name; starting at the same place would loop forever if
  // that name contained the descriptor path.
  for (auto at = error.message.find(opened); at != std::string::npos;
       at = error.message.find(opened, at + data.size()))
    error.message.replace(at, opened.size(), data);
}

// One load attempt on a connection of the folder's pool; `opened` is the
// data file's descriptor path, `data` its name (which tells the format).
asio::awaitable<std::expected<std::uint64_t, McpError>> ingest_data_file(
    std::shared_ptr<orvandb::ConnectionPool> pool, std::string table, fs::path opened,
    fs::path data) {
  // The pool is held by value, so this attempt keeps it alive even if another task puts a new one
  // into the folder meanwhile.
  auto connection = co_await pool->get();
  if (!connection) {
    McpError error =
        internal(fmt::format("Failed to check out connection: {}", connection.error().display()));
    // The engine failure behind it, for telling a lost engine from other failures.
    error.engine_kind = errors::engine_error_kind(connection.error().cause);
    error.sqlstate = connection.error().cause.sqlstate();
    co_return std::unexpected(std::move(error));
  }
  if (!platform::utf8::is_valid(data.string()))
    co_return std::unexpected(internal("Non-UTF-8 path"));
  const std::string text = opened.string();
  const paths::CheckedPath file = paths::opened_file(text, data.string());
  ingest::LoadRequest request;
  request.table = std::move(table);
  // Append adds the rows again each time a file is loaded, which is why a loaded file has to leave
  // the folder.
  request.mode = ingest::LoadMode::Append;
  const ingest::FileLoadOptions options{ingest::FileRoad::Pooled, std::nullopt};
  auto loaded = co_await ingest::load_file_pooled(**connection, file, options, request);
  if (!loaded) {
    McpError error = std::move(loaded).error();
    name_data_file(error, text, data.string());
    co_return std::unexpected(std::move(error));
  }
  co_return loaded->rows;
}

// Tasks already loading keep the old pool through their own shared pointer; later calls of
// current_pool get the new one.
void set_pool(FolderContext& folder, std::shared_ptr<orvandb::ConnectionPool> pool) {
  std::lock_guard lock(folder.pool_mutex);
  folder.pool = std::move(pool);
}

// The folder's `failed` directory opened as a real directory of ours: created
// 0700 when missing; refused when it is a link, not a directory or not ours.
daemon::UniqueFd open_failed_dir(const fs::path& directory) {
  // The result of mkdir is ignored, since an existing folder is the usual case; the open and the
  // fstat below decide whether it can be used.
  const fs::path failed = directory / "failed";
  (void)::mkdir(failed.c_str(), 0700);
  const int fd = ::open(failed.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return daemon::UniqueFd(-1);
  daemon::UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(owned.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return daemon::UniqueFd(-1);
  return owned;
}

// Unlinks whatever has the name in `dir` (a planted link included), then
// creates the report exclusively, never through a link.
void write_report(int dir, const std::string& name, const std::string& text) {
  (void)::unlinkat(dir, name.c_str(), 0);
  // If the name reappears between the unlink and this call, O_EXCL makes the open fail and no
  // report is written.
  const int fd =
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  daemon::UniqueFd owned(fd);
  std::size_t done = 0;
  // write may take only part of the text, so the loop goes on from the bytes already done; an
  // interrupted call is repeated.
  while (done < text.size()) {
    const ssize_t n = ::write(owned.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

// A rename replaces the entry at the destination; it never follows a link
// found there.
void move_into(int failed_dir, const fs::path& from) {
  // Only the file name is used, relative to the opened folder, so exchanging the path of the
  // failed folder meanwhile does not redirect the move.
  const std::string name = from.filename().string();
  (void)::renameat(AT_FDCWD, from.c_str(), failed_dir, name.c_str());
}

void on_failure(FolderContext& folder, const fs::path& sentinel, const fs::path& data,
                const McpError& error) {
  // The sentinel goes last. If the process ends in between, a sentinel whose data file has moved
  // is passed over by process_ready_file. For a.csv the folder receives a.csv, a.csv.error and the
  // sentinel.
  if (auto failed = open_failed_dir(folder.directory); failed.get() >= 0) {
    move_into(failed.get(), data);
    write_report(failed.get(), data.filename().string() + ".error", error_report(error));
    move_into(failed.get(), sentinel);
  } else {
    // Both files stay where they are, so a later event or the next sweep tries them again; the
    // failure is counted all the same.
    log()->warn("watcher: {}/failed is not a directory of ours; leaving {} in place",
                folder.directory.string(), data.string());
  }
  const std::string display = error.display();
  {
    std::lock_guard lock(folder.stats_mutex);
    folder.stats.files_failed += 1;
    folder.stats.last_event = std::chrono::system_clock::now();
    folder.stats.last_error = display;
  }
  log()->warn("watcher: ingest failed for {}: {}", data.string(), errors::logged(error));
}

void record_in_catalog(FolderContext& folder, std::uint64_t rows) {
  Json params = Json::object();
  params["watch_directory"] = folder.directory.string();
  params["database"] = folder.target.label();
  const std::string text = platform::mcp::dump_compact(params);
  // Without access to the engine the catalog step is left out; the load itself still counts as a
  // success.
  if (!folder.session.with_workspace) return;
  folder.session.with_workspace([&](engine::Engine& ws) {
    // The catalog takes a signed count. Values above 9223372036854775807 are held at that limit,
    // as a plain cast would turn them negative.
    const auto capped = static_cast<std::int64_t>(
        std::min<std::uint64_t>(rows, static_cast<std::uint64_t>(INT64_MAX)));
    auto recorded = table_catalog::record_load(ws, folder.table, "watch_directory", text, capped,
                                               true, folder.target.alias_view(), std::nullopt);
    // Only logged, because the rows are already in the table and the files have been dealt with.
    if (!recorded)
      log()->warn(
          "watcher: failed to update _table_catalog after ingest table={} target_db={} err={}",
          folder.table, folder.target.alias().value_or("None"), errors::logged(recorded.error()));
  });
}

void on_success(FolderContext& folder, const fs::path& sentinel, const fs::path& data,
                std::uint64_t rows) {
  (void)::unlink(sentinel.c_str());
  // The sentinel is unlinked first, so a data file that cannot be deleted is normally no longer
  // announced and its rows are not appended twice.
  if (::unlink(data.c_str()) != 0)
    log()->warn("watcher: loaded {} but could not delete it; it will load again if announced",
                data.string());
  {
    std::lock_guard lock(folder.stats_mutex);
    folder.stats.files_ingested += 1;
    folder.stats.last_event = std::chrono::system_clock::now();
    // A success clears the error, so the status shows one only when the latest settled file
    // failed.
    folder.stats.last_error.reset();
  }
  log()->info("watcher: ingested {} rows from {} into {}", rows, data.string(), folder.table);
  record_in_catalog(folder, rows);
  if (folder.subscriptions)
    for (const auto& uri : subscriptions::table_resource_uris(folder.table))
      subscriptions::notify_resource_updated(*folder.subscriptions, uri);
}

}  // namespace

std::shared_ptr<orvandb::ConnectionPool> FolderContext::current_pool() {
  std::lock_guard lock(pool_mutex);
  return pool;
}

// Copied under the lock, so the counters, time and error belong to the same moment.
WatcherStats FolderContext::stats_copy() {
  std::lock_guard lock(stats_mutex);
  return stats;
}

std::optional<std::string> data_name_of(std::string_view name) {
  if (name.size() < kSentinelSuffix.size() || !name.ends_with(kSentinelSuffix)) return std::nullopt;
  if (!platform::utf8::is_valid(name)) return std::nullopt;
  // A name that is nothing but the suffix gives an empty text, not none. The data path is then the
  // folder itself, which open_data_file rejects as not a regular file.
  return std::string(name.substr(0, name.size() - kSentinelSuffix.size()));
}

std::string error_report(const McpError& error) {
  // The ordered type writes the keys in the order they are set here: code, message, suggestion.
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  report["code"] = std::string(errors::display_name(error.code));
  report["message"] = error.message;
  report["suggestion"] =
      error.suggestion ? nlohmann::ordered_json(*error.suggestion) : nlohmann::ordered_json();
  // Invalid UTF-8 in a message is replaced; the default handler would throw and the report would
  // be lost.
  return report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<std::shared_ptr<orvandb::ConnectionPool>, McpError> build_watcher_pool(
    const SessionLink& session, const engine::ResolvedTarget& target, std::uint32_t size,
    std::shared_ptr<orvandb::core::AsyncSemaphore> budget) {
  if (!session.pool_target)
    return std::unexpected(internal("Engine not initialized when watcher pool requested"));
  // Asked anew on each call, so a rebuild after a lost connection uses the endpoint the session
  // gives at that time.
  auto where = session.pool_target(target);
  if (!where) return std::unexpected(std::move(where).error());
  orvandb::PoolConfig config;
  config.endpoint = std::move(where->endpoint);
  config.database = std::move(where->database_file);
  config.max_size = size;
  config.create_mode = orvandb::CreateMode::DoNotCreate;
  // Shared with the session's other pools, so connections are limited across them as well as by
  // max_size.
  config.budget = std::move(budget);
  auto pool = orvandb::ConnectionPool::build(std::move(config));
  if (!pool)
    return std::unexpected(
        internal(fmt::format("Failed to build watcher pool: {}", pool.error().display())));
  return std::make_shared<orvandb::ConnectionPool>(std::move(*pool));
}

asio::awaitable<void> process_ready_file(FolderContext& folder, fs::path sentinel) {
  auto data_name = data_name_of(sentinel.filename().string());
  if (!data_name) co_return;
  const fs::path data = sentinel.parent_path() / *data_name;
  // The usual end for repeated events: the first task has already removed the files, so this one
  // leaves without a log line or a counted failure.
  if (!exists_following(sentinel) || !exists_following(data)) co_return;
  // The data file is judged on the descriptor the load reads: a link put in
  // its place after this check is not followed.
  const daemon::UniqueFd fd = open_data_file(data);
  // A linked data file shows up as an invalid descriptor, as does one that cannot be opened.
  // Refused files stay in place and do not change the counters.
  if (is_link(sentinel) || !fd.valid()) {
    log()->warn("Refusing to ingest: sentinel or data file is a symlink ready={} data={}",
                sentinel.string(), data.string());
    co_return;
  }
  const fs::path opened = descriptor_path(fd);
  // fd lives until this coroutine ends, so the descriptor path is valid for both attempts.
  auto outcome = co_await ingest_data_file(folder.current_pool(), folder.table, opened, data);
  // Only a lost connection is worth a second try; other errors, such as bad data, would come back
  // the same.
  if (!outcome && errors::is_lost_connection(outcome.error())) {
    log()->warn("watcher: detected connection-lost error, rebuilding pool and retrying err={}",
                errors::logged(outcome.error()));
    auto rebuilt =
        build_watcher_pool(folder.session, folder.target, folder.concurrency, folder.pool_budget);
    if (rebuilt) {
      set_pool(folder, std::move(*rebuilt));
      // Opening the descriptor path again starts at the beginning of the file, so the second
      // attempt does not continue where the first one stopped. If it fails too, its error replaces
      // the first.
      outcome = co_await ingest_data_file(folder.current_pool(), folder.table, opened, data);
    } else {
      log()->warn("watcher: pool rebuild failed; the original ingest error will surface err={}",
                  errors::logged(rebuilt.error()));
    }
  }
  if (outcome)
    on_success(folder, sentinel, data, *outcome);
  else
    on_failure(folder, sentinel, data, outcome.error());
}

}  // namespace rurezor::watcher
