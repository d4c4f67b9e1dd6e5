#pragma once
// The library's one logger.

#include <memory>

#include <platform/log/log.hpp>

namespace orvandb {

inline std::shared_ptr<spdlog::logger> library_log() {
  static const auto logger = platform::log::get("orvandb_api");
  return logger;
}

}  // namespace orvandb
