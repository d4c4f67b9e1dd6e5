#include "errors/logged_error.hpp"

#include "platform/text/masked_error.hpp"

namespace rurezor::errors {

std::string logged_text(std::string_view text) {
  constexpr std::size_t kLoggedChars = 500;
  return platform::masked_error_text(text, kLoggedChars);
}

std::string logged(const McpError& error) {
  std::string out = "[";
  out += display_name(error.code);
  out += "] ";
  out += logged_text(error.message);
  return out;
}

}  // namespace rurezor::errors
