#pragma once
// The protocol level's failure value (`ClientError`): what the message
// codecs, the wire and gRPC clients and the library above them all report.
// Callers decide by its kind and SQLSTATE, set where the failure is made; the
// message and `display()` are for people and logs only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace orvandb::core {

/// The cause of a `ClientError`; the values are stable.
enum class ClientErrorKind : std::uint8_t {
  Connection = 0,
  Authentication = 1,
  Server = 2,
  Protocol = 3,
  Io = 4,
  Config = 5,
  Timeout = 6,
  Cancelled = 7,
  Closed = 8,
  Conversion = 9,
  FeatureNotSupported = 10,
  Internal = 11,
};

std::string_view to_string(ClientErrorKind kind) noexcept;

/// An operating-system style stream error: a code and its display text. Frame
/// decoding failures use it too (code `errc::invalid_argument`) so that every
/// stream failure reaches the caller through one path.
struct IoError {
  std::error_code code;
  std::string text;

  static IoError from_errno(int err);
  static IoError invalid_data(std::string text);
};

struct ClientError {
  ClientErrorKind kind = ClientErrorKind::Internal;
  std::string message;
  std::optional<std::string> sqlstate;
  std::optional<std::string> detail;
  std::optional<std::string> hint;
  std::optional<IoError> source;

  static ClientError make(ClientErrorKind kind, std::string message);
  static ClientError protocol(std::string message);
  static ClientError from_io(IoError error);
  /// Kind Closed, "connection closed".
  static ClientError connection_closed();
  /// Kind Server, message "{severity}: {message} ({code})", SQLSTATE = code.
  static ClientError server(std::string_view severity, std::string_view message,
                            std::string_view code);
  /// Kind Connection: the refusal of a connection that lost track of the
  /// server's reply stream.
  static ClientError desynchronized_error();
  /// Kind Authentication, "server offered unsupported SASL mechanisms: [...]".
  static ClientError unsupported_sasl(const std::vector<std::string>& offered);

  /// The SQLSTATE field; never read from the message's words.
  [[nodiscard]] std::optional<std::string> sqlstate_code() const;
  /// The message, then ": detail" unless the message already holds it, then
  /// ": source".
  [[nodiscard]] std::string display() const;
};

template <class T>
using ClientResult = std::expected<T, ClientError>;

/// Success while `is_desynchronized` is false, else the Connection-kind refusal
/// every new exchange on a desynchronized connection answers.
ClientResult<void> check_synchronized(bool is_desynchronized);

inline constexpr std::string_view kDesynchronizedText =
    "connection is desynchronized from the server and cannot be reused; discard it and open a new "
    "one";

}  // namespace orvandb::core
