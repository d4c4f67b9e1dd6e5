#pragma once
// The logger the protocol level writes its events to ("orvandb_core").

#include <memory>

#include <spdlog/logger.h>

namespace orvandb::core {

std::shared_ptr<spdlog::logger> core_logger();

}  // namespace orvandb::core
