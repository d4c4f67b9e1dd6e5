/*
 * Formats log events as single UTC lines and sends each to standard error and, when one is set, to
 * the file writer's queue. The mutex guards the writer pointer and keeps both outputs in the same
 * order.
 */
#include "line_sink.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace platform::log {
namespace {

const char* level_text(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return " INFO";
    case spdlog::level::warn:
      return " WARN";
    default:
      return "ERROR";
  }
}

}  // namespace

std::string LineSink::format(const spdlog::details::log_msg& msg) {
  using namespace std::chrono;
  auto since_epoch = msg.time.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  // Whole seconds are subtracted first, leaving 0 to 999999, which fits the six-digit field.
  auto micros = duration_cast<microseconds>(since_epoch - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}\n", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros,
                     level_text(msg.level),
                     std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                     std::string_view(msg.payload.data(), msg.payload.size()));
}

void LineSink::log(const spdlog::details::log_msg& msg) {
  // Formatting needs no shared state, so it stays outside the lock.
  std::string line = format(msg);
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (file_) file_->push(std::move(line));
}

void LineSink::flush() {
  std::lock_guard lock(mutex_);
  std::fflush(stderr);
}

// The old writer is handed back rather than destroyed here, so draining it and joining its thread
// happen after the lock is released.
std::unique_ptr<FileWriter> LineSink::swap_file(std::unique_ptr<FileWriter> file) {
  std::lock_guard lock(mutex_);
  std::swap(file_, file);
  return file;
}

}  // namespace platform::log
