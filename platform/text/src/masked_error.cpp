/*
 * Cuts an error text before the first character that might open a quoted value, then limits its
 * length.
 */
#include "platform/text/masked_error.hpp"

namespace platform {
namespace {

bool is_continuation(char c) noexcept {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

bool ends_error_class(std::string_view head) {
  constexpr std::string_view kError = "Error";
  if (!head.ends_with(kError)) return false;
  for (char c : head) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ' ')) return false;
  }
  return true;
}

bool may_open_value(char ch) noexcept {
  const auto c = static_cast<unsigned char>(ch);
  if (c >= 0x80 || c < 0x20) return true;  // non-ASCII, line breaks, controls
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '\'':
    case '"':
    case '`':
    case ':':
    case '=':
    case '(':
    case '[':
    case '{':
    case '<':
    case '$':
      return true;
    default:
      return false;
  }
}

}  // namespace

void cut_at_character(std::string& out, std::size_t max_bytes) {
  if (out.size() <= max_bytes) return;
  // out[n] is the first byte to go; while it is a continuation byte the cut would split a
  // character, so n moves back.
  std::size_t n = max_bytes;
  while (n > 0 && is_continuation(out[n])) --n;
  out.resize(n);
  // The dots come on top of max_bytes.
  out += "...";
}

std::string masked_error_text(std::string_view text, std::size_t max_bytes) {
  std::size_t start = 0;
  // A leading class made of letters and spaces keeps its colon: Parser Error: near 'x' becomes
  // Parser Error: near ?, whereas a scan from 0 would stop at that colon.
  if (auto colon = text.find(':');
      colon != std::string_view::npos && ends_error_class(text.substr(0, colon))) {
    start = colon + 1;
  }
  std::size_t n = start;
  while (n < text.size() && !may_open_value(text[n])) ++n;
  std::string out(text.substr(0, n));
  if (n < text.size()) {
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += " ?";
  }
  cut_at_character(out, max_bytes);
  return out;
}

}  // namespace platform
