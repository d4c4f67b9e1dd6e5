// One announced file of a watched folder: the `.ready` sentinel rule, the
// load over the folder's connection pool (one pool rebuild and retry after a
// lost connection), and what the outcome leaves on disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "engine/routing.hpp"
#include "errors/mcp_error.hpp"
#include "orvandb/core/client/async_semaphore.hpp"
#include "orvandb/pool.hpp"
#include "subscriptions/subscriptions.hpp"
#include "watcher/session_link.hpp"

namespace rurezor::watcher {

inline constexpr std::string_view kSentinelSuffix = ".ready";

struct WatcherStats {
  std::optional<std::string> last_error;
  std::uint64_t files_ingested = 0;
  std::uint64_t files_failed = 0;
  std::optional<std::chrono::system_clock::time_point> last_event;
  std::uint32_t max_concurrent = 0;
};

/// What the per-file work of one folder shares: the services of the session
/// and the folder's pool, which a rebuild swaps.
struct FolderContext {
  std::filesystem::path directory;
  std::string table;
  engine::ResolvedTarget target;
  std::uint32_t concurrency = 0;
  /// The session's engine, for the pool rebuilds and the catalog records.
  SessionLink session;
  std::shared_ptr<subscriptions::Subscriptions> subscriptions;
  std::shared_ptr<orvandb::core::AsyncSemaphore> pool_budget;
  /// Declared before the pool: the pool's connections live on these threads
  /// and are closed before the threads go.
  std::unique_ptr<asio::thread_pool> workers;

  std::mutex pool_mutex;
  std::shared_ptr<orvandb::ConnectionPool> pool;
  std::mutex stats_mutex;
  WatcherStats stats;

  [[nodiscard]] std::shared_ptr<orvandb::ConnectionPool> current_pool();
  [[nodiscard]] WatcherStats stats_copy();
};

/// The data file a sentinel name announces (the name minus its last
/// ".ready"); none when the name fails the rule.
[[nodiscard]] std::optional<std::string> data_name_of(std::string_view sentinel_name);

/// A pool for the folder's target database, sized `size`, on the endpoint
/// the session gives for it (`SessionLink::pool_target`). Its connections
/// come out of the session's `budget`.
[[nodiscard]] std::expected<std::shared_ptr<orvandb::ConnectionPool>, errors::McpError>
build_watcher_pool(const SessionLink& session, const engine::ResolvedTarget& target,
                   std::uint32_t size, std::shared_ptr<orvandb::core::AsyncSemaphore> budget);

/// Everything that happens to one sentinel. Runs on the folder's own threads
/// (the file-system steps and the catalog record block them, never a request
/// thread).
[[nodiscard]] asio::awaitable<void> process_ready_file(FolderContext& folder,
                                                       std::filesystem::path sentinel);

/// The ".error" report: {"code", "message", "suggestion"}, two-space indent,
/// no final newline.
[[nodiscard]] std::string error_report(const errors::McpError& error);

}  // namespace rurezor::watcher
