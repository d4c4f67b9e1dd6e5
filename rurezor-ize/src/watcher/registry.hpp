// The watched folders of one session: registration (one per canonical
// folder, reserved before anything is built), the initial sweep, the
// inotify reader that turns renamed and created sentinels into per-file
// tasks on the folder's own threads, removal and the status listing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "errors/mcp_error.hpp"
#include "paths/paths.hpp"
#include "watcher/sentinel.hpp"
#include "watcher/session_link.hpp"

namespace rurezor::watcher {

class WatchHandle;

class WatcherRegistry {
 public:
  WatcherRegistry() = default;
  WatcherRegistry(const WatcherRegistry&) = delete;
  WatcherRegistry& operator=(const WatcherRegistry&) = delete;
  ~WatcherRegistry();

 private:
  friend struct RegistryAccess;
  std::mutex mutex_;
  // A reserved entry (registration under way) holds no handle yet.
  std::map<std::filesystem::path, std::shared_ptr<WatchHandle>> entries_;
  // The load threads of each entry, reserved ones too.
  std::map<std::filesystem::path, std::uint32_t> load_threads_;
};

/// The load threads all watched folders of a session have together: a new
/// watch gets what is left of them (at most its `max_concurrent`), and
/// none left refuses it. With one reader thread per folder a session's
/// watches run at most 2 x 64 threads.
inline constexpr std::uint32_t kMaxWatchLoadThreads = 64;

struct WatchStartReport {
  WatcherStats stats;
};

struct WatchServices {
  SessionLink session;
  std::shared_ptr<subscriptions::Subscriptions> subscriptions;
  /// The session's budget of pooled connections, shared by all its pools.
  std::shared_ptr<orvandb::core::AsyncSemaphore> pool_budget;
};

/// Registers the folder, sweeps the sentinels already there (the answer
/// waits for them) and starts watching. Must not be called with the engine
/// slot locked.
[[nodiscard]] std::expected<WatchStartReport, errors::McpError> start_watching(
    WatcherRegistry& registry, const WatchServices& services, const paths::CheckedPath& path,
    std::string table, engine::ResolvedTarget target, std::uint32_t max_concurrent);

/// Stops the watch and waits for its files in flight; the final counters.
[[nodiscard]] std::expected<Json, errors::McpError> stop_watching(
    WatcherRegistry& registry, const std::filesystem::path& path);

/// One status entry per watched folder.
[[nodiscard]] Json list_watchers(WatcherRegistry& registry);

/// The folder of a watch that loads into `alias` (lower case), if any.
[[nodiscard]] std::optional<std::string> folder_targeting(WatcherRegistry& registry,
                                                          std::string_view alias);

/// The sentinels directly in `directory`, in listing order.
[[nodiscard]] std::vector<std::filesystem::path> scan_ready_files(
    const std::filesystem::path& directory);

}  // namespace rurezor::watcher
