#pragma once
// One client connection from its first packet to its end.

#include <memory>

#include "wire/unique_fd.hpp"

namespace orvand::server {

class Server;
struct SessionControl;

/// Runs the connection on the calling thread until it ends. Never throws.
void run_session(Server& server, std::shared_ptr<SessionControl> control, wire::UniqueFd fd);

}  // namespace orvand::server
