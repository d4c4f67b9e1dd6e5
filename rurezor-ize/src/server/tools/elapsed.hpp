#pragma once

#include <chrono>
#include <cstdint>

namespace rurezor::server::tools {

/// Whole milliseconds since `started`, saturating.
std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point started);

}  // namespace rurezor::server::tools
