#include "errors/logged_error.hpp"

#include "platform/text/masked_error.hpp"

namespace rurezor::errors {

namespace {

// The client library writes a server's failure as "server error (<state>):
// ERROR: <text>"; the state is kept and the words before the text dropped,
// so that the masking keeps the text's own words instead of stopping at the
// state's parenthesis.
std::string_view engine_words(std::string_view text, std::string_view& state) {
  constexpr std::string_view kServer = "server error (";
  constexpr std::string_view kSeverity = "ERROR: ";
  if (!text.starts_with(kServer)) return text;
  const auto close = text.find("): ", kServer.size());
  if (close == std::string_view::npos || close - kServer.size() != 5) return text;
  state = text.substr(kServer.size(), 5);
  text.remove_prefix(close + 3);
  if (text.starts_with(kSeverity)) text.remove_prefix(kSeverity.size());
  return text;
}

}  // namespace

std::string logged_text(std::string_view text) {
  constexpr std::size_t kLoggedChars = 500;
  std::string_view state;
  const std::string_view words = engine_words(text, state);
  std::string out = platform::masked_error_text(words, kLoggedChars);
  if (!state.empty()) {
    out += " (";
    out += state;
    out += ')';
  }
  return out;
}

std::string logged(const McpError& error) {
  std::string out = "[";
  out += display_name(error.code);
  out += "] ";
  out += logged_text(error.message);
  return out;
}

}  // namespace rurezor::errors
