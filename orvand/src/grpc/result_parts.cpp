#include "grpc/result_parts.hpp"

namespace orvand::grpc_service {

// Results need the Arrow IPC stream writer of the Arrow layer.
std::expected<std::unique_ptr<ResultParts>, std::string> open_result_parts(duckdb_result&) {
  return std::unexpected(std::string("Arrow IPC results are not available in this build"));
}

}  // namespace orvand::grpc_service
