/*
 * Sends one resource-updated notice per URI through the subscriptions held in the server's state,
 * either for the URIs derived from a table name or for three fixed ones.
 */
#include "server/tools/change_notices.hpp"

#include "subscriptions/subscriptions.hpp"

namespace rurezor::server {

void notify_after_ingest(const OrvanDbServer& server, std::string_view table) {
  for (const auto& uri : subscriptions::table_resource_uris(table)) {
    subscriptions::notify_resource_updated(*server.state()->subscriptions, uri);
  }
}

void notify_workspace_changed(const OrvanDbServer& server) {
  for (const char* uri : {"orvan://workspace", "orvan://tables", "orvan://readme"}) {
    subscriptions::notify_resource_updated(*server.state()->subscriptions, uri);
  }
}

}  // namespace rurezor::server
