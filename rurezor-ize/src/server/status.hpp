#pragma once

#include "server/server.hpp"

namespace rurezor::server {

/// The status answered without the engine: "engine_busy" true, what the
/// session's flags and the shared daemon's record say, watchers and attachments.
Json status_json(const OrvanDbServer& server);

}  // namespace rurezor::server
