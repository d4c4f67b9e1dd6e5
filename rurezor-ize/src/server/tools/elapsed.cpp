/*
 * Turns a steady-clock start into whole milliseconds, rounding down: 1999 microseconds give 1, and
 * a negative span gives 0.
 */
#include "server/tools/elapsed.hpp"

namespace rurezor::server::tools {

std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace rurezor::server::tools
