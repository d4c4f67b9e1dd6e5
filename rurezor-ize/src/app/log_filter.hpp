#pragma once
// Where the program's log filter comes from, for the MCP server and the
// daemon alike: the variable a user sets, and the filter of a run without it.

#include "platform/log/log.hpp"

namespace rurezor::app {

inline constexpr const char* kLogFilterVariable = "RUREZOR_LOG";
inline constexpr const char* kDefaultLogFilter = "info,orvandb_mcp=debug";

[[nodiscard]] inline platform::log::FilterSource log_filter_source() {
  return {kLogFilterVariable, kDefaultLogFilter};
}

}  // namespace rurezor::app
