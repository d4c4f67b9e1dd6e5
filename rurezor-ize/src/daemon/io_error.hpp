#pragma once

#include <string>
#include <system_error>

namespace rurezor::daemon {

/// An operating-system I/O failure, or one of our own with an I/O kind.
struct IoError {
  std::error_code code;
  std::string message;  ///< what the operating system (or we) said

  /// From `errno` after a failed call; `context` (may be empty) names the step.
  static IoError from_errno(int err, std::string context = {});
  static IoError not_found(std::string message);
  static IoError timed_out(std::string message);
  static IoError other(std::string message);

  /// The text shown to a user: the message.
  [[nodiscard]] const std::string& display() const noexcept { return message; }
  /// The text after "Error: ": the message and, for an OS error, its number.
  [[nodiscard]] std::string debug() const;

  [[nodiscard]] bool is(std::errc e) const noexcept { return code == e; }
};

}  // namespace rurezor::daemon
