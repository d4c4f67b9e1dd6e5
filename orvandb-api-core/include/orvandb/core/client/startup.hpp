#pragma once
// The start-up exchange as a state machine without I/O: it writes the
// messages to send into a buffer and is fed every backend message read, so
// the blocking and the asynchronous connections run the same logic.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvandb/core/client/config.hpp"
#include "orvandb/core/client/scram.hpp"
#include "orvandb/core/client_error.hpp"
#include "orvandb/core/protocol/message/backend.hpp"
#include "orvandb/core/protocol/message/frontend.hpp"

namespace orvandb::core {

namespace auth {
/// "md5" + hex(md5(hex(md5(password + user)) + salt)).
std::string md5_password(std::string_view user, std::string_view password,
                         std::span<const std::byte, 4> salt);
}  // namespace auth

struct BackendKey {
  std::int32_t process_id = 0;
  std::int32_t secret_key = 0;
};

class StartupExchange {
 public:
  /// Keep reading and feeding messages.
  struct Continue {};
  /// ReadyForQuery arrived: the connection is ready for queries.
  struct Ready {};
  /// The server refused with an ErrorResponse: drain the connection to
  /// ReadyForQuery, then fail with `error`.
  struct ServerError {
    ClientError error;
  };
  using Step = std::variant<Continue, Ready, ServerError>;

  StartupExchange(StartupParams params, std::optional<std::string> password);
  StartupExchange(const StartupExchange&) = delete;
  StartupExchange& operator=(const StartupExchange&) = delete;
  ~StartupExchange();

  /// Appends the StartupMessage.
  void start(protocol::frontend::Buffer& out) const;
  /// Acts on one backend message; answers go to `out`, which the caller
  /// writes out whole before it reads again.
  ClientResult<Step> on_message(const protocol::backend::BackendMessage& message,
                                protocol::frontend::Buffer& out);

  [[nodiscard]] const BackendKey& backend_key() const noexcept { return key_; }
  [[nodiscard]] std::map<std::string, std::string> take_server_params() {
    return std::move(server_params_);
  }

 private:
  StartupParams params_;
  std::optional<std::string> password_;
  std::optional<scram::ScramState> scram_;
  // SASL began; AuthenticationOk is then accepted only after the server proved
  // it knows the password with a verified server-final message.
  bool sasl_started_ = false;
  bool sasl_verified_ = false;
  BackendKey key_;
  std::map<std::string, std::string> server_params_;
};

}  // namespace orvandb::core
