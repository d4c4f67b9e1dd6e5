#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/mcp/json_rpc.hpp"

namespace platform::mcp {

/// The input schema stored under `key` in the calling thread's cache; on a
/// miss `make` is called once, its schema stored and shared. Every thread keeps
/// its own cache, so lookups take no lock; two threads may each make an equal copy.
std::shared_ptr<const Json> cached_schema(std::string_view key, const std::function<Json()>& make);

}  // namespace platform::mcp
