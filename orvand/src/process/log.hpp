#pragma once
// The engine's own log: JSON lines in <log-dir>/orvand.log, rotated into
// orvand.1.log, orvand.2.log ... at a size limit. Standard output and error
// go to the null device, so this file is the only trace of a run.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace orvand::process {

enum class LogLevel : std::uint8_t { Debug, Info, Warn, Error };

/// A field of a line that needs no JSON value built for it: a number or a
/// text. The line comes out byte for byte as `Log::write` would write it.
struct LogField {
  std::string_view key;
  std::variant<std::int64_t, std::string_view> value;
};

class Log {
 public:
  /// Opens (appends to) the log file. A directory that cannot be written
  /// leaves the log disabled; the engine still runs.
  static void open(const std::filesystem::path& dir, std::uint64_t size_limit, unsigned max_count,
                   LogLevel level);
  static void write(LogLevel level, std::string_view event, nlohmann::ordered_json fields = {});
  /// The same line for fields that are numbers and texts only: cheap enough
  /// for a line at every statement.
  static void write_plain(LogLevel level, std::string_view event,
                          std::initializer_list<LogField> fields);
  static void flush();
  static bool enabled(LogLevel level);

  /// "file,json,all,orvand,0" → Debug ("all"); "info", "warn" ... as named.
  static LogLevel level_from_config(std::string_view config);

 private:
  void rotate_locked();
  // The line up to its first field, and the whole line written out.
  std::string line_start(LogLevel level, std::string_view event) const;
  void append_locked_line(const std::string& text);

  std::mutex mutex_;
  std::filesystem::path dir_;
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
  std::uint64_t limit_ = 100ULL * 1024 * 1024;
  unsigned max_count_ = 2;
  LogLevel level_ = LogLevel::Info;
  long pid_ = 0;  // the engine never forks: taken once at open
  static Log& instance();
};

inline void log_debug(std::string_view e, nlohmann::ordered_json f = {}) {
  Log::write(LogLevel::Debug, e, std::move(f));
}
inline void log_info(std::string_view e, nlohmann::ordered_json f = {}) {
  Log::write(LogLevel::Info, e, std::move(f));
}
inline void log_warn(std::string_view e, nlohmann::ordered_json f = {}) {
  Log::write(LogLevel::Warn, e, std::move(f));
}
inline void log_error(std::string_view e, nlohmann::ordered_json f = {}) {
  Log::write(LogLevel::Error, e, std::move(f));
}

}  // namespace orvand::process
