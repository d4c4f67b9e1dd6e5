#pragma once
// Failure values of the protocol level (`ClientError`) and of the library
// level (`Error`). Their display texts are part of the contract: callers
// above classify failures by the words "connection closed" and
// "desynchronized" and by the SQLSTATE.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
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

  /// The SQLSTATE field, or for a server error the five-character code in the
  /// last parenthesised group of the message.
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

/// What went wrong with a named column of a row.
struct ColumnErrorKind {
  struct Missing {};
  struct Null {};
  struct TypeMismatch {
    std::string expected;
    std::string actual;
  };
  std::variant<Missing, Null, TypeMismatch> value;

  [[nodiscard]] std::string display() const;
  [[nodiscard]] std::string debug() const;
};

/// The library's public error: one small struct per case.
class Error {
 public:
  struct Connection {
    std::string message;
    std::optional<IoError> source;
    std::optional<std::string> sqlstate;
  };
  struct Authentication {
    std::string text;
  };
  struct Tls {
    std::string text;
  };
  struct Server {
    std::optional<std::string> sqlstate;
    std::string message;
    std::optional<std::string> detail;
    std::optional<std::string> hint;
  };
  struct Protocol {
    std::string text;
  };
  struct Io {
    IoError error;
  };
  struct Closed {
    std::string message;
    std::optional<std::string> sqlstate;
  };
  struct Timeout {
    std::string text;
  };
  struct Cancelled {
    std::string message;
    std::optional<std::string> sqlstate;
  };
  struct Conversion {
    std::string text;
  };
  struct Config {
    std::string text;
  };
  struct FeatureNotSupported {
    std::string text;
  };
  struct InvalidName {
    std::string text;
  };
  struct InvalidTableDefinition {
    std::string text;
  };
  struct NotFound {
    std::string text;
  };
  struct AlreadyExists {
    std::string text;
  };
  struct InvalidOperation {
    std::string text;
  };
  struct Column {
    std::string name;
    ColumnErrorKind kind;
  };
  struct ColumnIndexOutOfBounds {
    std::size_t idx = 0;
    std::size_t column_count = 0;
  };
  struct Internal {
    std::string message;
  };

  using Value = std::variant<Connection, Authentication, Tls, Server, Protocol, Io, Closed, Timeout,
                             Cancelled, Conversion, Config, FeatureNotSupported, InvalidName,
                             InvalidTableDefinition, NotFound, AlreadyExists, InvalidOperation,
                             Column, ColumnIndexOutOfBounds, Internal>;

  template <class Case>
  Error(Case c) : value_(std::move(c)) {}  // NOLINT: implicit from each case

  /// Consumes a protocol-level error; its source is dropped.
  static Error from_client_error(ClientError error);
  static Error config(std::string text) { return Error{Config{std::move(text)}}; }
  static Error internal(std::string text) { return Error{Internal{std::move(text)}}; }

  [[nodiscard]] const Value& value() const noexcept { return value_; }
  template <class Case>
  [[nodiscard]] const Case* get_if() const noexcept {
    return std::get_if<Case>(&value_);
  }
  /// The SQLSTATE carried by the Connection, Server, Closed and Cancelled cases.
  [[nodiscard]] std::optional<std::string> sqlstate() const;
  /// The display text (see the case templates).
  [[nodiscard]] std::string display() const;
  /// The case name and its fields.
  [[nodiscard]] std::string debug() const;

 private:
  Value value_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace orvandb::core
