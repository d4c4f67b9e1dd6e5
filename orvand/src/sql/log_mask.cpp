#include "sql/log_mask.hpp"

#include "platform/text/masked_error.hpp"
#include "sql/tokenizer.hpp"

namespace orvand::sql {
namespace {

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

}  // namespace

std::string masked_sql(std::string_view sql, std::size_t max_bytes) {
  auto tokens = tokenize(sql);
  if (!tokens) {
    std::string out = unreadable_prefix(sql);
    platform::cut_at_character(out, max_bytes);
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
  platform::cut_at_character(out, max_bytes);
  return out;
}

}  // namespace orvand::sql
