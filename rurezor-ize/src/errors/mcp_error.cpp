/*
 * Builds the error value, replaces its suggestion and writes it as JSON or as one line of text.
 */
#include "errors/mcp_error.hpp"

namespace rurezor::errors {

McpError McpError::make(ErrorCode code, std::string message) {
  return McpError{code, std::move(message), default_suggestion(code)};
}

// Called on a temporary, this overload changes the error in place and moves it out; the const
// overload copies, leaving the caller's error as it was.
McpError McpError::with_suggestion(std::string text) && {
  suggestion = std::move(text);
  return std::move(*this);
}

McpError McpError::with_suggestion(std::string text) const& {
  McpError copy = *this;
  copy.suggestion = std::move(text);
  return copy;
}

nlohmann::ordered_json McpError::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["code"] = std::string(json_name(code));
  j["message"] = message;
  // Without a suggestion the key is left out rather than written as null.
  if (suggestion) j["suggestion"] = *suggestion;
  return j;
}

std::string McpError::display() const {
  std::string out = "[";
  out += display_name(code);
  out += "] ";
  out += message;
  return out;
}

void to_json(nlohmann::ordered_json& j, const McpError& e) {
  j = e.to_json();
}

}  // namespace rurezor::errors
