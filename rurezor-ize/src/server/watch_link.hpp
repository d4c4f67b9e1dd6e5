#pragma once

// The session's side of a watched folder's link to it: the pool target of a
// live engine and the workspace engine under the engine slot's lock.

#include "server/server.hpp"
#include "watcher/session_link.hpp"

namespace rurezor::server {

/// The link a folder watched by this session keeps. It holds the engine slot,
/// the road to a live engine and the attachments, never the session itself.
[[nodiscard]] watcher::SessionLink watch_link(const OrvanDbServer& server);

}  // namespace rurezor::server
