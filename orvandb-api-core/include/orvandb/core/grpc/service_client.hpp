#pragma once
// The three server-streaming calls of the query service, as the executor
// uses them. The channel-backed implementation lives with the client; tests
// script their own.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvandb/core/grpc/error_mapping.hpp"
#include "orvandb/core/grpc/messages.hpp"

namespace orvandb::core::grpc {

/// Request metadata: ordered (name, value) pairs, already valid and unique.
using Metadata = std::vector<std::pair<std::string, std::string>>;

/// One call's response stream: the next decoded message, nothing after the
/// server's OK status, or the failing status (an undecodable message is
/// status Internal with the decode error's text). Dropping it ends the call.
template <class T>
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  virtual std::expected<std::optional<T>, CallStatus> next() = 0;
};

template <class T>
using StreamResult = std::expected<std::unique_ptr<ResponseStream<T>>, CallStatus>;

class OrvanServiceClient {
 public:
  virtual ~OrvanServiceClient() = default;
  /// Each call first checks that the channel can take it; when it cannot the
  /// call fails with Unknown "Service was not ready: {}" before anything is
  /// sent.
  virtual StreamResult<ExecuteQueryResponse> execute_query(const QueryParam& request,
                                                           const Metadata& metadata) = 0;
  virtual StreamResult<QueryInfo> get_query_info(const QueryInfoParam& request,
                                                 const Metadata& metadata) = 0;
  virtual StreamResult<QueryResult> get_query_result(const QueryResultParam& request,
                                                     const Metadata& metadata) = 0;
  /// Ends every call still open and refuses every later one with status
  /// Cancelled; callable from any thread.
  virtual void cancel_calls() noexcept {}
};

}  // namespace orvandb::core::grpc
