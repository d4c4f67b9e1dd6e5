#pragma once
// The logger of the protocol level. Events are kebab-case names followed by
// key=value fields; credentials never appear in them.

#include <spdlog/spdlog.h>

#include "orvandb/core/log.hpp"

namespace orvandb::core::detail {

inline spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger = core_logger();
  return *logger;
}

}  // namespace orvandb::core::detail
