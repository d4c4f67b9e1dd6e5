#include "sql/log_mask.hpp"

#include "sql/tokenizer.hpp"

namespace orvand::sql {
namespace {

bool is_continuation(char c) noexcept {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Cuts `out` to at most `max_bytes` at a character boundary and marks the cut.
void cut(std::string& out, std::size_t max_bytes) {
  if (out.size() <= max_bytes) return;
  std::size_t n = max_bytes;
  while (n > 0 && is_continuation(out[n])) --n;
  out.resize(n);
  out += "...";
}

// What is left of a text the tokenizer refused: everything before the first
// byte that could open a literal or a comment, or that is not ASCII.
std::string unreadable_prefix(std::string_view sql) {
  std::size_t n = 0;
  for (; n < sql.size(); ++n) {
    const auto c = static_cast<unsigned char>(sql[n]);
    const char next = n + 1 < sql.size() ? sql[n + 1] : '\0';
    if (c == '\'' || c == '"' || c == '$' || (c >= '0' && c <= '9') || c >= 0x80 || c == 0 ||
        (c == '-' && next == '-') || (c == '/' && next == '*')) {
      break;
    }
  }
  std::string out(sql.substr(0, n));
  if (n < sql.size()) out += "?";
  return out;
}

// Between tokens lie only blanks and comments; a comment may quote anything.
void append_gap(std::string& out, std::string_view gap) {
  if (gap.empty()) return;
  if (gap.find_first_of("-/") == std::string_view::npos) {
    out += gap;
  } else {
    out += ' ';
  }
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

std::string masked_sql(std::string_view sql, std::size_t max_bytes) {
  auto tokens = tokenize(sql);
  if (!tokens) {
    std::string out = unreadable_prefix(sql);
    cut(out, max_bytes);
    return out;
  }
  std::string out;
  out.reserve(std::min(sql.size(), max_bytes) + 8);
  std::size_t pos = 0;
  for (const Token& t : *tokens) {
    if (out.size() > max_bytes) break;
    append_gap(out, sql.substr(pos, t.begin - pos));
    switch (t.kind) {
      case TokenKind::String:
        out += "'?'";
        break;
      case TokenKind::Number:
        out += '?';
        break;
      default:
        out += sql.substr(t.begin, t.size());
        break;
    }
    pos = t.end;
  }
  cut(out, max_bytes);
  return out;
}

std::string masked_error_text(std::string_view text, std::size_t max_bytes) {
  std::size_t start = 0;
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
  cut(out, max_bytes);
  return out;
}

}  // namespace orvand::sql
