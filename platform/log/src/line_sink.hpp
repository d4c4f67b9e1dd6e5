#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/sink.h>

#include "file_writer.hpp"

namespace platform::log {

/// Formats one event as "time stamp  LEVEL target: message" (UTC, no colours)
/// and writes it to standard error, then hands it to the file writer when one
/// is set. Shared by every logger, so the outputs can change after loggers exist.
class LineSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override;
  void flush() override;
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  /// Replaces the file output (nullptr: standard error only); returns the old one.
  std::unique_ptr<FileWriter> swap_file(std::unique_ptr<FileWriter> file);

  /// The line of one event, line feed included.
  static std::string format(const spdlog::details::log_msg& msg);

 private:
  std::mutex mutex_;
  std::unique_ptr<FileWriter> file_;
};

}  // namespace platform::log
