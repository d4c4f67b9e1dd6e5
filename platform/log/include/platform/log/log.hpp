#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/logger.h>

namespace platform::log {

/// The logger of one target ("orvandb_mcp", "orvandb_mcp::engine", "orvandb_api" …).
/// Created on first use and kept for the life of the process; usable before
/// `init` (it then writes errors only, to standard error).
/// Event style: `get("orvandb_mcp")->info("engine-ready path={:?}", path)`.
std::shared_ptr<spdlog::logger> get(const std::string& target);

/// Where the log file goes: `directory / file_name`, opened for appending.
struct LogFile {
  std::filesystem::path directory;
  std::string file_name;
};

/// Where a program's level filter comes from: the environment variable that
/// holds it, and the filter used when that variable is unset or unreadable.
/// Each program names its own.
struct FilterSource {
  std::string variable;
  std::string fallback;
};

struct InitOptions {
  /// Absent: standard error only.
  std::optional<LogFile> file = {};
  /// Read when no explicit filter is given.
  FilterSource source = {};
  /// Filter text ("level,target=level") that takes the place of the
  /// variable; the source's fallback when it cannot be read.
  std::optional<std::string> filter = {};
};

/// At most this many lines wait for the file writer; further lines are dropped.
inline constexpr std::size_t kFileQueueCapacity = 128'000;

/// Owns the file writer thread. Dropping it writes every queued line to the
/// file, flushes it and ends the thread; later lines go to standard error only.
class LogGuard {
 public:
  LogGuard() = default;
  LogGuard(LogGuard&& other) noexcept;
  LogGuard& operator=(LogGuard&& other) noexcept;
  LogGuard(const LogGuard&) = delete;
  LogGuard& operator=(const LogGuard&) = delete;
  ~LogGuard();

  /// True when a log file is being written.
  [[nodiscard]] bool file_in_use() const noexcept { return active_; }

 private:
  friend LogGuard init(const InitOptions& options);
  explicit LogGuard(bool active) noexcept : active_(active) {}
  bool active_ = false;
};

/// Sets up the outputs and the level filter of every logger, existing and future.
/// A log file that cannot be opened is reported on standard error once and the
/// process goes on logging to standard error only. Never throws.
LogGuard init(const InitOptions& options);

}  // namespace platform::log
