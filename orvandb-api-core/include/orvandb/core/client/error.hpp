#pragma once
// The library level's failure value (`Error`), made from the protocol
// level's `ClientError` (orvandb/core/client_error.hpp). Callers decide by
// its case and SQLSTATE (and `is_plan_changed`); `display()` is for people
// and logs only.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "orvandb/core/client_error.hpp"

namespace orvandb::core {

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
  /// The server refused a prepared statement whose result columns changed
  /// after they were described: nothing of it ran, and run again it is
  /// described as its tables are now.
  [[nodiscard]] bool is_plan_changed() const noexcept;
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
