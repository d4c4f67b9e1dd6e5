/*
 * Provides the core's one shared logger, created on the first call and reused afterwards.
 */
#include "orvandb/core/log.hpp"

#include <spdlog/spdlog.h>

#if __has_include(<platform/log/log.hpp>)
#include <platform/log/log.hpp>
#define ORVANDB_CORE_HAVE_PLATFORM_LOG 1
#endif

namespace orvandb::core {

std::shared_ptr<spdlog::logger> core_logger() {
#ifdef ORVANDB_CORE_HAVE_PLATFORM_LOG
  static const std::shared_ptr<spdlog::logger> logger = platform::log::get("orvandb_core");
#else
  static const std::shared_ptr<spdlog::logger> logger = [] {
    auto l = spdlog::get("orvandb_core");
    // The clone takes over the default logger's sinks and level under its own name, without being
    // registered.
    if (!l) l = spdlog::default_logger()->clone("orvandb_core");
    return l;
  }();
#endif
  return logger;
}

}  // namespace orvandb::core
