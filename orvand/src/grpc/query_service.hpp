#pragma once
// The gRPC query service of the engine: read-only queries over HTTP/2 with
// their results as Arrow IPC streams, in the Sync, Async and Adaptive
// transfer modes. Each call runs on a fresh connection with the requested
// database attached read-only for the call.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "engine/engine.hpp"
#include "server/statement_router.hpp"

namespace orvand::grpc_service {

struct ServiceOptions {
  int threads = 4;
  /// Keep Async and Adaptive results for their follow-up calls.
  bool persist_results = true;
  std::chrono::seconds keep_results{600};
  /// The most result bytes kept at once.
  std::size_t max_kept_bytes = std::size_t{1} << 30;
};

class QueryServer {
 public:
  /// Listens on host:port (port 0 picks one).
  static std::expected<std::unique_ptr<QueryServer>, std::string> start(
      engine::Engine& engine, server::StatementRouter& router, const std::string& host,
      std::uint16_t port, ServiceOptions options);
  virtual ~QueryServer() = default;
  [[nodiscard]] virtual std::uint16_t port() const noexcept = 0;
  /// Ends every call and stops listening; returns once the calls are gone.
  virtual void shutdown(std::chrono::milliseconds grace) = 0;
};

}  // namespace orvand::grpc_service
