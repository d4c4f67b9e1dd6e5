#pragma once

// What a tool tells resource subscribers after it changed the workspace.

#include <string_view>

#include "server/server.hpp"

namespace rurezor::server {

/// Tells subscribers of the table's six resources that they changed.
void notify_after_ingest(const OrvanDbServer& server, std::string_view table);

/// Tells subscribers of the workspace, tables and readme resources that they changed.
void notify_workspace_changed(const OrvanDbServer& server);

}  // namespace rurezor::server
