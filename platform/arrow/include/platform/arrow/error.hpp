#pragma once

#include <expected>
#include <string>
#include <utility>

namespace platform::arrow {

/// A failure of the columnar layer: the input was malformed, exceeded a cap,
/// or asked for something this layer does not do. The message is meant for a
/// person and never holds cell values.
struct ArrowError {
  std::string message;

  static ArrowError make(std::string message) { return ArrowError{std::move(message)}; }
};

template <class T>
using ArrowResult = std::expected<T, ArrowError>;

inline std::unexpected<ArrowError> arrow_fail(std::string message) {
  return std::unexpected(ArrowError{std::move(message)});
}

}  // namespace platform::arrow
