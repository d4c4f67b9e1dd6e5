// What a watched folder needs of the session that started it, and nothing
// more: where its pool connects for the folder's target database, and the
// workspace engine for the table catalog's record of a load. The server
// provides both (server/watch_link.hpp).
#pragma once

#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/routing.hpp"
#include "errors/mcp_error.hpp"

namespace rurezor::engine {
class Engine;
}

namespace rurezor::watcher {

using Json = nlohmann::ordered_json;

/// Where a pool for one target database connects.
struct PoolTarget {
  std::string endpoint;
  std::string database_file;
};

struct SessionLink {
  /// For `target`: the endpoint of a live engine (one whose connection was
  /// lost is replaced first, as a tool call would replace it) and the
  /// database file, found under the engine slot's lock.
  std::function<std::expected<PoolTarget, errors::McpError>(const engine::ResolvedTarget& target)>
      pool_target;
  /// Runs `work` on the workspace engine under the engine slot's lock;
  /// nothing when the slot holds none.
  std::function<void(const std::function<void(engine::Engine&)>& work)> with_workspace;
};

}  // namespace rurezor::watcher
