/*
 * Pairs a std::error_code with finished text: errno failures get the system category, the
 * program's own errors the generic one, and debug() later tells them apart by that category.
 */
#include "daemon/io_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace rurezor::daemon {

IoError IoError::from_errno(int err, std::string context) {
  std::string text = std::strerror(err);
  // An empty context adds no prefix; "fork" puts "fork: " before the system's text.
  if (!context.empty()) text = context + ": " + text;
  return IoError{std::error_code(err, std::system_category()), std::move(text)};
}

IoError IoError::not_found(std::string message) {
  return IoError{std::make_error_code(std::errc::no_such_file_or_directory), std::move(message)};
}

IoError IoError::timed_out(std::string message) {
  return IoError{std::make_error_code(std::errc::timed_out), std::move(message)};
}

IoError IoError::other(std::string message) {
  return IoError{std::make_error_code(std::errc::io_error), std::move(message)};
}

std::string IoError::debug() const {
  // Our own errors carry a generic code whose number means nothing to a reader.
  if (code.category() != std::system_category()) return message;
  return fmt::format("{} (os error {})", message, code.value());
}

}  // namespace rurezor::daemon
