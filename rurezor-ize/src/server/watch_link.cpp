/*
 * Gives a watched folder two callbacks into the session: one turns a resolved target into an
 * endpoint and a database file, the other runs work on the engine under the slot's lock. Both look
 * the engine up at each call instead of keeping a pointer, so they can outlast the engine that was
 * live when the link was made.
 */
#include "server/watch_link.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "engine/engine.hpp"
#include "sql/sql_util.hpp"

namespace rurezor::server {

namespace {

using errors::ErrorCode;
using errors::McpError;

McpError no_engine() {
  return McpError::make(ErrorCode::InternalError,
                        "Engine not initialized when watcher pool requested");
}

}  // namespace

watcher::SessionLink watch_link(const OrvanDbServer& server) {
  const auto& state = *server.state();
  watcher::SessionLink link;
  link.pool_target =
      [road = server.live_engine_road(), attachments = state.attachments](
          const engine::ResolvedTarget& target) -> std::expected<watcher::PoolTarget, McpError> {
    if (!road) return std::unexpected(no_engine());
    // `ws` is reached through this guard, so it is used only while the guard lives; the result
    // carries the endpoint and a path string, not the engine.
    auto guard = road();
    if (!guard) return std::unexpected(std::move(guard).error());
    engine::Engine* ws = guard->engine().workspace();
    if (ws == nullptr) return std::unexpected(no_engine());
    auto endpoint = ws->endpoint();
    if (!endpoint) return std::unexpected(std::move(endpoint).error());
    std::filesystem::path database;
    const auto& alias = target.alias();
    // No alias means the scratch file. "Persistent" in any ASCII case means the persistent
    // database, and any other name is looked up among the attachments.
    if (!alias) {
      database = ws->scratch_path();
    } else if (engine::ascii_lower(*alias) == engine::kPersistentAlias) {
      if (!ws->persistent_path())
        return std::unexpected(
            McpError::make(ErrorCode::InvalidArgument,
                           "target 'persistent' but the server is in --ephemeral-only mode"));
      database = *ws->persistent_path();
    } else {
      // Asked at each call, so an alias detached since the target was resolved fails here.
      auto attachment = attachments->get(*alias);
      if (!attachment)
        return std::unexpected(McpError::make(
            ErrorCode::InvalidArgument, fmt::format("database '{}' is not attached", *alias)));
      if (!attachment->writable)
        return std::unexpected(McpError::make(
            ErrorCode::InvalidArgument,
            fmt::format("database '{}' was attached read-only. Re-attach with writable:true to use "
                        "it as a watcher target.",
                        *alias)));
      database = attachment->path;
    }
    return watcher::PoolTarget{std::move(*endpoint), database.string()};
  };
  link.with_workspace = [slot = state.engine](const std::function<void(engine::Engine&)>& work) {
    auto guard = slot->lock();
    // Returns without running `work` and without an error; a caller that must know whether it ran
    // has to record that inside `work`.
    if (guard.poisoned() || !*guard) return;
    if (engine::Engine* ws = (*guard)->workspace()) work(*ws);
  };
  return link;
}

}  // namespace rurezor::server
