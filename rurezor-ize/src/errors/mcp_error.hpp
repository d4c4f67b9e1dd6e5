#pragma once

#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "errors/engine_error_kind.hpp"
#include "errors/error_code.hpp"

namespace rurezor::errors {

/// The one failure value that reaches the assistant: a class, a message written
/// for a language model and, optionally, what to do next. An error made from an
/// engine failure also keeps that failure's case and SQLSTATE, so that callers
/// decide by them rather than by the message's words; neither is shown.
struct McpError {
  ErrorCode code;
  std::string message;
  std::optional<std::string> suggestion;
  std::optional<std::string> sqlstate = std::nullopt;
  std::optional<EngineErrorKind> engine_kind = std::nullopt;

  /// An error with the code's default suggestion.
  static McpError make(ErrorCode code, std::string message);

  /// The same error with its suggestion replaced (present from then on, whatever the code).
  [[nodiscard]] McpError with_suggestion(std::string text) &&;
  [[nodiscard]] McpError with_suggestion(std::string text) const&;

  /// {"code", "message", "suggestion"} in this order; "suggestion" only when present.
  [[nodiscard]] nlohmann::ordered_json to_json() const;

  /// "[CamelCaseCode] message"; never contains the suggestion.
  [[nodiscard]] std::string display() const;

  bool operator==(const McpError&) const = default;
};

void to_json(nlohmann::ordered_json& j, const McpError& e);

}  // namespace rurezor::errors

/// `{}` on an McpError writes its display form.
template <>
struct fmt::formatter<rurezor::errors::McpError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const rurezor::errors::McpError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
