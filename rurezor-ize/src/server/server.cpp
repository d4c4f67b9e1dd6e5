#include "server/server.hpp"

namespace rurezor::server {

struct ServerState {
  std::optional<std::string> persistent_path;
  bool read_only = false;
  bool no_daemon = false;
};

OrvanDbServer OrvanDbServer::make(std::optional<std::string> persistent_path, bool read_only,
                                  bool no_daemon) {
  auto state = std::make_shared<ServerState>();
  state->persistent_path = std::move(persistent_path);
  state->read_only = read_only;
  state->no_daemon = no_daemon;
  return OrvanDbServer(std::move(state));
}

void eager_engine_init(OrvanDbServer&) {}

std::expected<void, std::string> serve_stdio(OrvanDbServer) { return {}; }

}  // namespace rurezor::server
