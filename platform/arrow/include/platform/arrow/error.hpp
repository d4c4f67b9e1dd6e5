#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace platform::arrow {

/// What a failure of the columnar layer was, for callers that answer its
/// cases differently.
enum class ArrowErrorKind : std::uint8_t {
  /// The input was malformed, exceeded a cap, could not be read to its end,
  /// or asked for something this layer does not do.
  Invalid,
  /// The file named could not be opened at all (missing, refused).
  CannotOpen,
};

/// A failure of the columnar layer. Callers decide by its kind; the message
/// is meant for a person and never holds cell values.
struct ArrowError {
  std::string message;
  ArrowErrorKind kind = ArrowErrorKind::Invalid;

  static ArrowError make(std::string message) { return ArrowError{std::move(message)}; }
};

template <class T>
using ArrowResult = std::expected<T, ArrowError>;

inline std::unexpected<ArrowError> arrow_fail(std::string message) {
  return std::unexpected(ArrowError{std::move(message)});
}

/// A file that could not be opened; `message` names it and the cause.
inline std::unexpected<ArrowError> arrow_cannot_open(std::string message) {
  return std::unexpected(ArrowError{std::move(message), ArrowErrorKind::CannotOpen});
}

}  // namespace platform::arrow
