/*
 * Keeps one process-wide registry of loggers that all write through a single shared sink. get
 * creates loggers on demand with the current filter, while init replaces the filter, re-levels
 * existing loggers and swaps the sink's file writer. The returned guard detaches that writer when
 * it is destroyed. The registry mutex covers the filter and the logger map; the sink has its own
 * lock.
 */
#include "platform/log/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "file_writer.hpp"
#include "line_sink.hpp"
#include "platform/log/filter.hpp"

namespace platform::log {
namespace {

LevelFilter filter_from(const InitOptions& options) {
  if (options.filter) {
    // An explicit filter that cannot be parsed goes straight to the fallback; the environment
    // variable is not consulted.
    if (auto f = LevelFilter::parse(*options.filter)) return *f;
  } else if (const char* env = options.source.variable.empty()
                                   ? nullptr
                                   : std::getenv(options.source.variable.c_str())) {
    if (auto f = LevelFilter::parse(env)) return *f;
  }
  if (auto f = LevelFilter::parse(options.source.fallback)) return *f;
  return LevelFilter();
}

// Leaked on purpose: loggers are used from detached threads and static
// destructors, which must never meet a destroyed registry.
struct Registry {
  std::mutex mutex;
  std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
  LevelFilter filter;  // errors only, until `init`
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(target, r.sink);
  logger->set_level(r.filter.level_for(target));
  // Trace is the lowest level, so every line written is flushed at once.
  logger->flush_on(spdlog::level::trace);
  r.loggers.emplace(target, logger);
  return logger;
}

LogGuard init(const InitOptions& options) {
  auto& r = registry();
  {
    std::lock_guard lock(r.mutex);
    r.filter = filter_from(options);
    // Loggers already handed out keep the level they were created with unless it is set again
    // here.
    for (auto& [name, logger] : r.loggers) logger->set_level(r.filter.level_for(name));
  }
  if (!options.file) {
    r.sink->swap_file(nullptr);
    return LogGuard(false);
  }
  auto path = options.file->directory / options.file->file_name;
  auto writer = FileWriter::open(path, kFileQueueCapacity);
  if (!writer) {
    std::string msg =
        fmt::format("warning: failed to open log file {}: {} — logs will go to stderr only\n",
                    path.string(), writer.error());
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    r.sink->swap_file(nullptr);
    return LogGuard(false);
  }
  // Any previous writer is returned and destroyed at once, which writes out its queue before init
  // returns.
  r.sink->swap_file(std::move(*writer));
  return LogGuard(true);
}

// Clears the source's flag, so only one guard detaches the writer.
LogGuard::LogGuard(LogGuard&& other) noexcept : active_(std::exchange(other.active_, false)) {}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  if (this != &other) {
    // The guard being overwritten gives up its own file before taking over the other's role.
    if (active_) registry().sink->swap_file(nullptr);
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

LogGuard::~LogGuard() {
  // Destroying the writer drains its queue into the file and joins its thread.
  if (active_) registry().sink->swap_file(nullptr);
}

}  // namespace platform::log
