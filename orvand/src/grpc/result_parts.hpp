#pragma once
// Query results as Arrow IPC stream bytes, the only output format the gRPC
// query service offers.

#include <duckdb.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace orvand::grpc_service {

/// Turns the data chunks of one result into IPC stream bytes. `take` hands
/// out what was written since the last call (the schema message first), so
/// the bytes of one stream may travel in several parts.
class ResultParts {
 public:
  virtual ~ResultParts() = default;
  virtual std::expected<void, std::string> add(duckdb_data_chunk chunk) = 0;
  /// Ends the current stream with its end-of-stream marker; the next `add`
  /// starts a new stream with its own schema message.
  virtual std::expected<void, std::string> end_stream() = 0;
  virtual std::string take() = 0;
};

/// The encoder for `result`'s columns under the given names.
std::expected<std::unique_ptr<ResultParts>, std::string> open_result_parts(
    duckdb_result& result, const std::vector<std::string>& names);

}  // namespace orvand::grpc_service
