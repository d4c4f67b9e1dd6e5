#pragma once

#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/mcp/peer.hpp"

namespace rurezor::subscriptions {

/// Who subscribed to which resource URI. URIs are kept exactly as the client
/// sent them; one element per subscribe request, in request order.
class Subscriptions {
 public:
  /// Appends the peer to the URI's subscribers. Always succeeds.
  void subscribe(std::string uri, platform::mcp::Peer peer);
  /// Removes the URI with all its subscribers, whoever asked. Always succeeds.
  void unsubscribe(std::string_view uri);
  /// Copies of the URI's subscribers in subscription order; empty when none.
  [[nodiscard]] std::vector<platform::mcp::Peer> subscribers_for(std::string_view uri) const;
  /// Every subscriber of every URI, entry by entry, duplicates kept.
  [[nodiscard]] std::vector<platform::mcp::Peer> all_subscribers() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<platform::mcp::Peer>> entries_;
};

/// Sends "notifications/resources/updated" {"uri"} to every subscriber of the
/// URI from background tasks. Returns at once; failures are only logged.
void notify_resource_updated(const Subscriptions& subscriptions, std::string_view uri);

/// Sends "notifications/resources/list_changed" to every peer held in any
/// entry (once per entry), from background tasks.
void notify_resource_list_changed(const Subscriptions& subscriptions);

/// The six resources a change of `table` touches: workspace, tables, readme,
/// then the table's schema, sample and csv-sample URIs.
std::array<std::string, 6> table_resource_uris(std::string_view table);

}  // namespace rurezor::subscriptions
