#pragma once
// What a gRPC connection to the engine's query service is configured with.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "orvandb/core/grpc/messages.hpp"

namespace orvandb::core::grpc {

inline constexpr std::size_t kMaxMessageSize = 67'108'864;  // 64 MiB

struct GrpcConfig {
  /// The endpoint URL as the caller gave it (scheme, host and port).
  std::string endpoint;
  /// True exactly when `endpoint` begins with the lower-case "https://".
  bool use_tls = false;
  /// A database file path as the engine sees it; sent with every query as
  /// the "x-orvan-database" header and as the query's attached database.
  std::optional<std::string> database;
  std::chrono::milliseconds connect_timeout{30'000};
  /// The deadline of every call. gRPC++ deadlines cover a call's whole
  /// response stream, not only its start.
  std::chrono::milliseconds request_timeout{100'000};
  /// Extra request metadata of every call.
  std::unordered_map<std::string, std::string> headers;
  /// Query settings copied into every query message.
  std::unordered_map<std::string, std::string> settings;
  std::size_t max_receive_message_size = kMaxMessageSize;
  std::size_t max_send_message_size = kMaxMessageSize;
  TransferMode transfer_mode = TransferMode::Adaptive;

  /// Never fails; the URL is first examined by `GrpcClient::connect`.
  static GrpcConfig from_endpoint(std::string_view endpoint);
};

}  // namespace orvandb::core::grpc
