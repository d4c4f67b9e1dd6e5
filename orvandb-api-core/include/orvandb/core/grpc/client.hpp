#pragma once
// An open channel to one engine's gRPC query service and the steps that turn
// a SQL text into a running query. Every query is read-only; the client
// library refuses everything else before it gets here.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "orvandb/core/client_error.hpp"
#include "orvandb/core/grpc/config.hpp"
#include "orvandb/core/grpc/executor.hpp"
#include "orvandb/core/grpc/messages.hpp"
#include "orvandb/core/grpc/service_client.hpp"

namespace orvandb::core::grpc {

/// The channel target ("host:port") of an http or https URL, or nothing for a
/// URL that does not parse.
[[nodiscard]] std::optional<std::string> channel_target(std::string_view url);

/// The whole answer of a buffered query: every result part in arrival
/// order and what the executor last reported about the result.
struct BufferedResult {
  std::deque<ResultPart> parts;
  std::optional<std::vector<ColumnDescription>> schema;
  std::optional<std::uint64_t> rows_affected;
};

class GrpcClient {
 public:
  /// Opens the channel eagerly: TCP, TLS when configured and HTTP/2 are
  /// established before this returns; the first connection failure ends it.
  [[nodiscard]] static ClientResult<GrpcClient> connect(GrpcConfig config);

  /// The configured extra headers, then "x-orvan-database" when a database is
  /// configured (so the database wins over an extra header of that name).
  [[nodiscard]] Metadata request_headers() const;
  [[nodiscard]] std::vector<AttachedDatabase> attached_databases() const;
  /// The query message for `sql` with this configuration.
  [[nodiscard]] QueryParam query_param(std::string_view sql) const;

  /// Starts the query; the executor has sent ExecuteQuery and holds its stream.
  [[nodiscard]] ClientResult<QueryExecutor> start_query(std::string_view sql) const;
  /// The same, wrapped for the blocking path.
  [[nodiscard]] ClientResult<QueryResultStream> execute_query(std::string_view sql) const;
  /// Runs the query to its end and collects its parts (the asynchronous
  /// connection's query; blocks until the result is complete).
  [[nodiscard]] ClientResult<BufferedResult> execute_query_buffered(std::string_view sql) const;
  /// Ends the client's open calls and refuses later ones (from any thread).
  void cancel_calls() const noexcept { service_->cancel_calls(); }

  [[nodiscard]] const GrpcConfig& config() const noexcept { return config_; }
  /// The service calls themselves, for callers that read raw statuses.
  [[nodiscard]] const std::shared_ptr<OrvanServiceClient>& service() const noexcept {
    return service_;
  }

  /// A client over an existing service implementation (tests).
  GrpcClient(std::shared_ptr<OrvanServiceClient> service, GrpcConfig config)
      : service_(std::move(service)), config_(std::move(config)) {}

 private:
  [[nodiscard]] ClientResult<QueryExecutor> start(std::string_view sql,
                                                  std::string_view event) const;

  std::shared_ptr<OrvanServiceClient> service_;
  GrpcConfig config_;
};

/// The blocking wrapper of the client library's blocking connection. gRPC++
/// runs its calls on threads of its own, so the calling thread simply waits
/// on each call; no second scheduler is needed.
class GrpcClientSync {
 public:
  [[nodiscard]] static ClientResult<GrpcClientSync> connect(GrpcConfig config);
  [[nodiscard]] ClientResult<QueryResultStream> execute_query(std::string_view sql) const {
    return client_.execute_query(sql);
  }
  [[nodiscard]] const GrpcConfig& config() const noexcept { return client_.config(); }

 private:
  explicit GrpcClientSync(GrpcClient client) : client_(std::move(client)) {}
  GrpcClient client_;
};

}  // namespace orvandb::core::grpc
