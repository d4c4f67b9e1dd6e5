/*
 * Sends JSON-RPC notifications through a shared line writer and keeps an info value that can be
 * set once. Both sit in one state behind a shared pointer; its mutex guards the info alone.
 */
#include "platform/mcp/peer.hpp"

#include <mutex>

#include "platform/log/log.hpp"

namespace platform::mcp {

struct Peer::State {
  std::shared_ptr<LineWriter> writer;
  std::mutex mutex;
  std::optional<Json> info;
};

Peer::Peer(std::shared_ptr<LineWriter> writer) : state_(std::make_shared<State>()) {
  state_->writer = std::move(writer);
}

// Without a state or a writer this is an error; otherwise the writer's own result is passed on.
std::expected<void, std::string> Peer::notify(std::string_view method,
                                              std::optional<Json> params) const {
  if (!state_ || !state_->writer) return std::unexpected(std::string("peer is not connected"));
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  if (params) message["params"] = std::move(*params);
  return state_->writer->write_line(dump_compact(message));
}

// The first info stays: a later call gives false.
bool Peer::set_peer_info(Json info) const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  if (state_->info) {
    platform::log::get("platform_mcp")
        ->warn("trying to set peer info, which is already initialized");
    return false;
  }
  state_->info = std::move(info);
  return true;
}

}  // namespace platform::mcp
