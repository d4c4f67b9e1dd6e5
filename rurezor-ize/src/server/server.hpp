#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace rurezor::server {

struct ServerState;

/// The MCP server record. Cheap to copy: the shared state lives behind a
/// shared_ptr, so every request gets its own copy of the record.
class OrvanDbServer {
 public:
  static OrvanDbServer make(std::optional<std::string> persistent_path, bool read_only,
                            bool no_daemon);

  [[nodiscard]] const std::shared_ptr<ServerState>& state() const { return state_; }

 private:
  explicit OrvanDbServer(std::shared_ptr<ServerState> state) : state_(std::move(state)) {}
  std::shared_ptr<ServerState> state_;
};

/// Starts the workspace engine; a failure is only logged (as for a failing start) and retried later.
void eager_engine_init(OrvanDbServer& server);

/// Serves one MCP session on stdin/stdout until the client closes the input stream.
/// An initialisation failure of the framework (input closed before the handshake ...) comes back
/// as its debug text.
std::expected<void, std::string> serve_stdio(OrvanDbServer server);

}  // namespace rurezor::server
