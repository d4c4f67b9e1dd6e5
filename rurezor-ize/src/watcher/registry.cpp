/*
 * Keeps one watch per canonical folder and drives it from registration to removal. start_watching
 * reserves the folder's key and its share of load threads, builds the folder's context and
 * connection pool, arms inotify, loads what is already there, and only then starts the reader and
 * publishes the handle. From then on the reader thread turns events into coroutines on the
 * folder's own thread pool. The registry mutex guards both maps, while each handle has its own
 * lock for the sentinels in flight. Waiting for loads during removal happens after the registry
 * mutex is released, so other folders stay reachable.
 */
#include "watcher/registry.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <cerrno>
#include <set>
#include <system_error>
#include <thread>

#include "daemon/unique_fd.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"

namespace rurezor::watcher {

using errors::ErrorCode;
using errors::McpError;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kDefaultConcurrency = 4;
constexpr std::uint32_t kMaxConcurrency = 32;
// Writing one sentinel can raise several of these events, for instance a create and then a modify;
// submit and the existence check in process_ready_file absorb the repeats. IN_ATTRIB lets a touch
// announce a sentinel that was left in place.
constexpr std::uint32_t kEventMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO;

McpError internal(std::string message) {
  return McpError::make(ErrorCode::InternalError, std::move(message));
}
McpError not_found(std::string message) {
  return McpError::make(ErrorCode::FileNotFound, std::move(message));
}
std::string system_text(int err) {
  return std::system_category().message(err);
}
// A file event the watch could not take up; logging that fails is let go.
void note_skipped(const std::exception& e) noexcept {
  try {
    platform::log::get("orvandb_mcp::watcher")
        ->warn("watcher: a file event was skipped: {}", std::string(e.what()));
  } catch (...) {
  }
}

}  // namespace

// One watched folder: its inotify descriptor, the reader thread, the folder's
// threads and the sentinels in flight (a sentinel is handled by one task at a
// time; events for it meanwhile are dropped).
class WatchHandle {
 public:
  WatchHandle(std::shared_ptr<FolderContext> folder, daemon::UniqueFd inotify,
              daemon::UniqueFd wake)
      : folder_(std::move(folder)), inotify_(std::move(inotify)), wake_(std::move(wake)) {}
  WatchHandle(const WatchHandle&) = delete;
  WatchHandle& operator=(const WatchHandle&) = delete;
  // A std::thread that is still joinable ends the process when destroyed, and running tasks use
  // this object, so both must be finished before the members go.
  ~WatchHandle() { stop(); }

  FolderContext& folder() { return *folder_; }
  // Atomic, so the status listing reads it without taking set_mutex_.
  std::uint32_t in_flight() const { return in_flight_.load(); }

  /// Runs one sentinel unless it is in flight already; false when skipped.
  std::future<void> submit(fs::path sentinel) {
    {
      std::lock_guard lock(set_mutex_);
      // The insertion is the claim on the sentinel. A path already in the set gives back an
      // invalid future, which callers must test with valid() before waiting.
      if (!in_flight_set_.insert(sentinel).second) return {};
    }
    // Counted before the task exists: a fast task could otherwise subtract first and wrap the
    // unsigned counter from 0 to 4294967295.
    in_flight_.fetch_add(1);
    try {
      return asio::co_spawn(*folder_->workers, run_file_task(folder_, sentinel), asio::use_future);
    } catch (...) {
      // Not started: a later event for the file takes it up.
      std::lock_guard lock(set_mutex_);
      in_flight_set_.erase(sentinel);
      in_flight_.fetch_sub(1);
      throw;
    }
  }

  void start_reader() {
    reader_ = std::thread([this] { read_events(); });
    // The OS name is limited to 15 bytes.
    const std::string name =
        fmt::format("rurezor-ize-watch-fwd-{}", folder_->directory.string()).substr(0, 15);
    (void)::pthread_setname_np(reader_.native_handle(), name.c_str());
  }

  /// Stops the reader, then waits for the files already handed to the
  /// folder's threads, so that a new watch never loads them a second time.
  void stop() {
    // An explicit stop is followed by the destructor's call; the exchange lets only the first one
    // do the work.
    if (stopped_.exchange(true)) return;
    // Not joinable when registration failed before the reader was started; the workers still have
    // to be joined then.
    if (reader_.joinable()) {
      // An eventfd takes an 8-byte number, and a non-zero one makes it readable, which wakes the
      // poll that otherwise waits without a timeout.
      const std::uint64_t one = 1;
      (void)::write(wake_.get(), &one, sizeof one);
      reader_.join();
    }
    // Closed only after the join, because the reader polls this descriptor until it returns.
    inotify_ = daemon::UniqueFd(-1);
    // Comes after the reader's end, so no new work can be added. join lets queued tasks finish,
    // whereas the pool's destructor alone would stop it and abandon them.
    if (folder_->workers) folder_->workers->join();
  }

 private:
  // The task's inputs are its own parameters (a coroutine keeps those alive,
  // unlike a lambda's captures).
  asio::awaitable<void> run_file_task(std::shared_ptr<FolderContext> folder, fs::path sentinel) {
    // The path stays claimed until the files are dealt with, so an event arriving during the load
    // cannot start a second one.
    co_await process_ready_file(*folder, sentinel);
    {
      std::lock_guard lock(set_mutex_);
      in_flight_set_.erase(sentinel);
    }
    in_flight_.fetch_sub(1);
  }

  void read_events() {
    // The kernel writes inotify_event records straight into the buffer, hence the alignment. A
    // record takes at most 272 bytes (16 plus a name of up to 256), so one read has room for at
    // least 60.
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
      pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the inotify descriptor, so a stop wins over events still queued; those
      // are left unread.
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
      const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
      if (n <= 0) {
        // The descriptor is non-blocking; a read with nothing to deliver goes back to poll instead
        // of ending the watch.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + off);
        // Records vary in length, as len covers the name and its padding. The offset advances
        // before any continue, so a skipped event cannot stall the loop.
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        // Events without a name concern the folder itself or a queue overflow and point to no
        // sentinel.
        if ((event->mask & kEventMask) == 0 || event->len == 0) continue;
        try {
          // The name is padded with NUL bytes; building the string from the pointer stops at the
          // first one, so the suffix test sees the real end.
          const std::string name(event->name);
          if (!data_name_of(name)) continue;
          (void)submit(folder_->directory / name);
        } catch (const std::exception& e) {
          // Memory or threads ran out: this file is not loaded, the watch goes on.
          note_skipped(e);
        }
      }
    }
  }

  std::shared_ptr<FolderContext> folder_;
  daemon::UniqueFd inotify_;
  daemon::UniqueFd wake_;
  std::thread reader_;
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint32_t> in_flight_{0};
  std::mutex set_mutex_;
  // Guarded by set_mutex_. The sweep and the reader both build their keys as directory / name, so
  // the same file always compares equal.
  std::set<fs::path> in_flight_set_;
};

// The registry's only friend, through which the free functions here reach its private maps.
// Callers must hold the mutex while they use entries or load_threads.
struct RegistryAccess {
  static std::mutex& mutex(WatcherRegistry& r) { return r.mutex_; }
  static auto& entries(WatcherRegistry& r) { return r.entries_; }
  static auto& load_threads(WatcherRegistry& r) { return r.load_threads_; }
};

WatcherRegistry::~WatcherRegistry() {
  std::map<fs::path, std::shared_ptr<WatchHandle>> entries;
  {
    std::lock_guard lock(mutex_);
    // The handles are moved out under the lock and destroyed after it, since each destructor waits
    // for its folder's loads.
    entries.swap(entries_);
  }
  entries.clear();
}

std::vector<fs::path> scan_ready_files(const fs::path& directory) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  // A folder that cannot be opened gives an empty list, not an error.
  if (ec) return out;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!platform::utf8::is_valid(name) || !name.ends_with(kSentinelSuffix)) continue;
    std::error_code file_ec;
    // Follows links, so a link to a regular file is listed here and refused later by
    // process_ready_file.
    if (!fs::is_regular_file(entry.path(), file_ec)) continue;
    out.push_back(directory / name);
  }
  return out;
}

namespace {

// Frees the reserved entry unless the registration completed.
class Reservation {
 public:
  Reservation(WatcherRegistry& registry, fs::path key)
      : registry_(registry), key_(std::move(key)) {}
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  // Runs on each early return and on exceptions, giving back the key and its load threads
  // together.
  ~Reservation() {
    if (done_) return;
    std::lock_guard lock(RegistryAccess::mutex(registry_));
    RegistryAccess::entries(registry_).erase(key_);
    RegistryAccess::load_threads(registry_).erase(key_);
  }
  // Replaces the null handle with the real one; the thread count reserved earlier stays as it is.
  void fill(std::shared_ptr<WatchHandle> handle) {
    std::lock_guard lock(RegistryAccess::mutex(registry_));
    RegistryAccess::entries(registry_)[key_] = std::move(handle);
    done_ = true;
  }

 private:
  WatcherRegistry& registry_;
  fs::path key_;
  bool done_ = false;
};

}  // namespace

std::expected<WatchStartReport, McpError> start_watching(
    WatcherRegistry& registry, const WatchServices& services, const paths::CheckedPath& path,
    std::string table, engine::ResolvedTarget target, std::uint32_t max_concurrent) {
  if (!path.is_directory())
    return std::unexpected(
        not_found(fmt::format("Not a directory: {}", path.canonical().string())));
  const fs::path& canonical = path.canonical();
  // Zero means the default: 0 gives 4, 10 stays 10 and 50 is cut to 32.
  std::uint32_t concurrency =
      max_concurrent == 0 ? kDefaultConcurrency : std::min(max_concurrent, kMaxConcurrency);
  {
    std::lock_guard lock(RegistryAccess::mutex(registry));
    auto& entries = RegistryAccess::entries(registry);
    if (entries.contains(canonical))
      return std::unexpected(McpError{ErrorCode::InternalError,
                                      fmt::format("Already watching {}", canonical.string()),
                                      "Call unwatch_directory first to re-register with different "
                                      "options"});
    auto& threads = RegistryAccess::load_threads(registry);
    // The check and the reservation share one lock, so two registrations cannot both take the same
    // remaining threads.
    std::uint32_t used = 0;
    for (const auto& [key, n] : threads) used += n;
    if (used >= kMaxWatchLoadThreads)
      return std::unexpected(McpError{
          ErrorCode::ResourceBusy,
          fmt::format("The session's watched folders already use all {} of their load threads "
                      "({} folders)",
                      kMaxWatchLoadThreads, threads.size()),
          "Call unwatch_directory on a folder, or watch with a lower max_concurrent"});
    // At least one thread is left here. With 50 in use and 32 wanted, the folder gets 14.
    concurrency = std::min(concurrency, kMaxWatchLoadThreads - used);
    // The null handle makes a second registration of the folder fail at once, while listing,
    // stopping and folder_targeting pass over it.
    entries.emplace(canonical, nullptr);
    threads.emplace(canonical, concurrency);
  }
  // Declared before the handle and so destroyed after it: on a failure the folder's threads have
  // ended before the key becomes free again.
  Reservation reservation(registry, canonical);

  auto folder = std::make_shared<FolderContext>();
  folder->directory = canonical;
  folder->table = std::move(table);
  folder->target = std::move(target);
  folder->concurrency = concurrency;
  folder->session = services.session;
  folder->subscriptions = services.subscriptions;
  folder->pool_budget = services.pool_budget;
  folder->stats.max_concurrent = concurrency;
  folder->workers = std::make_unique<asio::thread_pool>(concurrency);
  auto pool = build_watcher_pool(folder->session, folder->target, concurrency, folder->pool_budget);
  if (!pool) return std::unexpected(std::move(pool).error());
  folder->pool = std::move(*pool);

  // The watch exists before the sweep lists the folder, so that a sentinel
  // arriving in between is announced; the reader starts after the sweep.
  const int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0)
    return std::unexpected(
        internal(fmt::format("Failed to create watcher: {}", system_text(errno))));
  daemon::UniqueFd inotify(ifd);
  // IN_ONLYDIR makes this fail if the path has stopped being a directory since it was checked.
  if (::inotify_add_watch(inotify.get(), canonical.c_str(), kEventMask | IN_ONLYDIR) < 0)
    return std::unexpected(
        internal(fmt::format("Failed to watch directory: {}", system_text(errno))));
  const int wfd = ::eventfd(0, EFD_CLOEXEC);
  if (wfd < 0)
    return std::unexpected(
        internal(fmt::format("Failed to spawn forwarder thread: {}", system_text(errno))));
  auto handle = std::make_shared<WatchHandle>(folder, std::move(inotify), daemon::UniqueFd(wfd));

  // Loads the waiting files one after another. wait, unlike get, does not rethrow a task's
  // exception. Events queued meanwhile for these files find the sentinel gone when the reader gets
  // to them.
  for (const auto& sentinel : scan_ready_files(canonical)) {
    auto done = handle->submit(sentinel);
    if (done.valid()) done.wait();
  }
  // Copied before the reader starts, so the report counts the sweep alone.
  WatchStartReport report{folder->stats_copy()};
  try {
    handle->start_reader();
  } catch (const std::system_error& e) {
    return std::unexpected(internal(fmt::format("Failed to spawn forwarder thread: {}", e.what())));
  }
  // Until this point stop_watching answers that there is no active watcher for the folder.
  reservation.fill(std::move(handle));
  return report;
}

std::expected<Json, McpError> stop_watching(WatcherRegistry& registry, const fs::path& path) {
  std::error_code ec;
  fs::path key = fs::canonical(path, ec);
  // A folder deleted since registration has no canonical form any more; the path as given then
  // matches if it equals the stored key.
  if (ec) key = path;
  std::shared_ptr<WatchHandle> handle;
  {
    std::lock_guard lock(RegistryAccess::mutex(registry));
    auto& entries = RegistryAccess::entries(registry);
    auto it = entries.find(key);
    // A reserved entry counts as not found and stays with the registration that owns it.
    if (it != entries.end() && it->second) {
      handle = std::move(it->second);
      entries.erase(it);
      RegistryAccess::load_threads(registry).erase(key);
    }
  }
  if (!handle)
    return std::unexpected(McpError{ErrorCode::FileNotFound,
                                    fmt::format("No active watcher for {}", key.string()),
                                    "Check status tool output for currently watched directories"});
  // Outside the registry lock, as it can last as long as the loads still running. The counters are
  // read afterwards and are therefore final.
  handle->stop();
  const WatcherStats stats = handle->folder().stats_copy();
  Json out = Json::object();
  out["directory"] = handle->folder().directory.string();
  out["table"] = handle->folder().table;
  out["status"] = "stopped";
  out["files_ingested"] = stats.files_ingested;
  out["files_failed"] = stats.files_failed;
  out["last_error"] = stats.last_error ? Json(*stats.last_error) : Json();
  return out;
}

Json list_watchers(WatcherRegistry& registry) {
  Json out = Json::array();
  std::lock_guard lock(RegistryAccess::mutex(registry));
  const auto now = std::chrono::system_clock::now();
  for (const auto& [key, handle] : RegistryAccess::entries(registry)) {
    if (!handle) continue;
    FolderContext& folder = handle->folder();
    const WatcherStats stats = folder.stats_copy();
    Json entry = Json::object();
    entry["directory"] = folder.directory.string();
    entry["table"] = folder.table;
    entry["target_database"] = folder.target.label();
    entry["files_ingested"] = stats.files_ingested;
    entry["files_failed"] = stats.files_failed;
    // An event stamped after now was taken, or before the clock was set back, would give a
    // negative age and a huge unsigned number; it is shown as null.
    if (stats.last_event && *stats.last_event <= now)
      entry["last_event_ms_ago"] = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now - *stats.last_event).count());
    else
      entry["last_event_ms_ago"] = nullptr;
    entry["last_error"] = stats.last_error ? Json(*stats.last_error) : Json();
    entry["max_concurrent"] = stats.max_concurrent;
    entry["in_flight"] = handle->in_flight();
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<std::string> folder_targeting(WatcherRegistry& registry, std::string_view alias) {
  std::lock_guard lock(RegistryAccess::mutex(registry));
  for (const auto& [key, handle] : RegistryAccess::entries(registry)) {
    // A target without an alias never matches. With several matches, the first folder in path
    // order is returned.
    if (handle && handle->folder().target.alias() == alias)
      return handle->folder().directory.string();
  }
  return std::nullopt;
}

}  // namespace rurezor::watcher
