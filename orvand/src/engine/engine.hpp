#pragma once
// The one embedded engine instance of the process.

#include <duckdb.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/handles.hpp"
#include "engine/task_helpers.hpp"

namespace orvand::engine {

struct EngineOptions {
  std::optional<std::string> threads;
  std::optional<std::string> memory_limit;
  std::filesystem::path temp_directory;
  /// Comma list; when set, user SQL reaches only files below these.
  std::optional<std::string> allowed_directories;
  /// Writes what the helpers did in each statement that called them in to
  /// the log at the debug level (`--helpers-trace`).
  bool helpers_trace = false;
};

class Engine {
 public:
  static std::expected<std::unique_ptr<Engine>, std::string> open(const EngineOptions& options);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  [[nodiscard]] duckdb_database database() const noexcept { return db_.get(); }
  /// A new connection, or none when the instance refuses one.
  [[nodiscard]] std::optional<duckdb_connection> connect() const;
  /// Runs a statement on a private connection and reports its error text.
  std::expected<void, std::string> run_private(const std::string& sql) const;
  /// The threads that join statements which last (see task_helpers.hpp).
  [[nodiscard]] TaskHelpers& helpers() noexcept { return *helpers_; }
  /// Moves on whenever a statement other than a query may have changed what
  /// a plan depends on (a catalog, a setting, a search path), in any
  /// session; a session keeps a plan only while this has not moved.
  [[nodiscard]] std::uint64_t plan_generation() const noexcept {
    return plan_generation_.load(std::memory_order_acquire);
  }
  void plans_may_change() noexcept { plan_generation_.fetch_add(1, std::memory_order_acq_rel); }
  /// Freezes the configuration: after this, SET of engine options fails.
  std::expected<void, std::string> lock_configuration() const;
  /// Closes the instance (no connection may be in use any more).
  void close();

 private:
  explicit Engine(DatabaseOwner db) : db_(std::move(db)) {}
  /// Hands every worker thread to `helpers_`.
  std::expected<void, std::string> start_helpers(bool trace);
  DatabaseOwner db_;
  std::unique_ptr<TaskHelpers> helpers_;
  std::atomic<std::uint64_t> plan_generation_{0};
};

}  // namespace orvand::engine
