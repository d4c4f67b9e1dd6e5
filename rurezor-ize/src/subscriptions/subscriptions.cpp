/*
 * Keeps peers per resource URI and tells them about changes. The notify functions take a copied
 * list of peers while the mutex is held, then hand each peer to a detached task of its own, so no
 * send runs under the lock. Both stop at the first task that can't be spawned.
 */
#include "subscriptions/subscriptions.hpp"

#include "platform/log/log.hpp"
#include "platform/mcp/runtime.hpp"

namespace rurezor::subscriptions {

namespace {
constexpr const char* kLogTarget = "orvandb_mcp::subscriptions";
}

void Subscriptions::subscribe(std::string uri, platform::mcp::Peer peer) {
  std::lock_guard lock(mutex_);
  entries_[std::move(uri)].push_back(std::move(peer));
}

void Subscriptions::unsubscribe(std::string_view uri) {
  std::lock_guard lock(mutex_);
  // Erasing a URI nobody subscribed to does nothing.
  entries_.erase(std::string(uri));
}

std::vector<platform::mcp::Peer> Subscriptions::subscribers_for(std::string_view uri) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(uri));
  if (it == entries_.end()) return {};
  return it->second;
}

std::vector<platform::mcp::Peer> Subscriptions::all_subscribers() const {
  std::lock_guard lock(mutex_);
  std::vector<platform::mcp::Peer> out;
  // A peer subscribed to two URIs appears twice; the order between URIs is that of the hash map,
  // so unspecified.
  for (const auto& [uri, peers] : entries_) out.insert(out.end(), peers.begin(), peers.end());
  return out;
}

void notify_resource_updated(const Subscriptions& subscriptions, std::string_view uri) {
  for (auto& peer : subscriptions.subscribers_for(uri)) {
    // The task owns the peer and a copy of the URI, since it may run after this function has
    // returned and the caller's view is gone.
    auto task = [peer = std::move(peer), uri = std::string(uri)] {
      auto sent = peer.notify("notifications/resources/updated", platform::mcp::Json{{"uri", uri}});
      if (!sent) {
        platform::log::get(kLogTarget)
            ->debug("resource update notify failed uri={:?} error={:?}", uri, sent.error());
      }
    };
    // Without a runtime on this thread nothing can be sent, to this peer or the rest.
    if (!platform::mcp::spawn_detached(std::move(task))) return;
  }
}

void notify_resource_list_changed(const Subscriptions& subscriptions) {
  auto peers = subscriptions.all_subscribers();
  // The list is a local copy, so moving peers out of it leaves the registry intact.
  for (auto& peer : peers) {
    auto task = [peer = std::move(peer)] {
      auto sent = peer.notify("notifications/resources/list_changed");
      if (!sent) {
        platform::log::get(kLogTarget)
            ->debug("resource list changed notify failed error={:?}", sent.error());
      }
    };
    if (!platform::mcp::spawn_detached(std::move(task))) return;
  }
}

std::array<std::string, 6> table_resource_uris(std::string_view table) {
  const std::string t(table);
  return {"orvan://workspace",
          "orvan://tables",
          "orvan://readme",
          "orvan://tables/" + t + "/schema",
          "orvan://tables/" + t + "/sample",
          "orvan://tables/" + t + "/csv-sample"};
}

}  // namespace rurezor::subscriptions
