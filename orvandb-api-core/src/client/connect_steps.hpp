#pragma once
// What the blocking and the asynchronous client do alike around a connect:
// the logged parameters, the failure texts, the busy retry of a named pipe,
// and the canceller their result streams hold.

#include <chrono>
#include <string>
#include <string_view>

#include "orvandb/core/client/config.hpp"
#include "orvandb/core/client/endpoint.hpp"
#include "orvandb/core/client/error.hpp"
#include "orvandb/core/client/result.hpp"
#include "orvandb/core/client/startup.hpp"
#include "socket.hpp"

namespace orvandb::core::detail {

/// Logs the parameters of a TCP connect.
void log_tcp_connect(const Config& config);
/// Logs the parameters of a named-pipe connect.
void log_pipe_connect(std::string_view pipe_path, const Config& config);
/// Logs a connection that completed start-up.
void log_established(StreamKind kind, const BackendKey& key);
/// "failed to connect to {addr}: {why}", logged.
ClientError tcp_connect_failed(std::string_view addr, std::string_view why);
/// "failed to connect to named pipe {path}: {why}", logged.
ClientError pipe_connect_failed(std::string_view pipe_path, std::string_view why);

/// A busy pipe is tried again every `kPause` for up to 10 seconds.
class PipeRetry {
 public:
  static constexpr std::chrono::milliseconds kPause{20};

  PipeRetry() : deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(10)) {}
  /// Whether to try again after `kPause`.
  [[nodiscard]] bool again(const PipeResult& attempt) const {
    return !attempt && attempt.error().first == PipeOpen::Busy &&
           std::chrono::steady_clock::now() < deadline_;
  }

 private:
  std::chrono::steady_clock::time_point deadline_;
};

/// The cancel request of a connection, over a new one to its endpoint.
class EndpointCanceller final : public QueryCanceller {
 public:
  EndpointCanceller(Endpoint endpoint, BackendKey key)
      : endpoint_(std::move(endpoint)), key_(key) {}
  /// `send_cancel_request`, with a failure only logged.
  void cancel() const override;
  [[nodiscard]] const Endpoint& endpoint() const noexcept { return endpoint_; }
  [[nodiscard]] const BackendKey& key() const noexcept { return key_; }

 private:
  Endpoint endpoint_;
  BackendKey key_;
};

}  // namespace orvandb::core::detail
