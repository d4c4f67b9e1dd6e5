#include "tokenize.hpp"

#include <cctype>

namespace platform::sqlfmt {

namespace {

bool word_start(unsigned char c) {
  return std::isalpha(c) || c == '_' || c >= 0x80;
}
bool word_part(unsigned char c) {
  return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80;
}
bool operator_char(char c) {
  return std::string_view("+-*/<>=~!@#%^&|`?:").find(c) != std::string_view::npos;
}

// Length of a quoted run starting at `i` (the opening quote), where a doubled
// quote stands for one; `backslash` also honours backslash escapes.
std::size_t quoted_length(std::string_view s, std::size_t i, char quote, bool backslash) {
  std::size_t j = i + 1;
  while (j < s.size()) {
    if (backslash && s[j] == '\\' && j + 1 < s.size()) {
      j += 2;
      continue;
    }
    if (s[j] == quote) {
      if (j + 1 < s.size() && s[j + 1] == quote) {
        j += 2;
        continue;
      }
      return j + 1 - i;
    }
    ++j;
  }
  return s.size() - i;
}

// Length of a dollar-quoted string at `i`, or 0 when `i` opens none.
std::size_t dollar_length(std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
  if (j >= s.size() || s[j] != '$') return 0;
  if (j > i + 1 && std::isdigit(static_cast<unsigned char>(s[i + 1]))) return 0;  // $1 parameter
  std::string_view tag = s.substr(i, j + 1 - i);
  auto end = s.find(tag, j + 1);
  if (end == std::string_view::npos) return s.size() - i;
  return end + tag.size() - i;
}

}  // namespace

std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  auto push = [&](TokenKind kind, std::size_t len) {
    out.push_back(Token{kind, std::string(s.substr(i, len))});
    i += len;
  };
  while (i < s.size()) {
    const char c = s[i];
    const auto uc = static_cast<unsigned char>(c);
    if (std::isspace(uc)) {
      ++i;
      continue;
    }
    if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      auto end = s.find('\n', i);
      std::size_t len = (end == std::string_view::npos ? s.size() : end) - i;
      while (len > 0 && s[i + len - 1] == '\r') --len;
      push(TokenKind::LineComment, len);
      continue;
    }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      auto end = s.find("*/", i + 2);
      push(TokenKind::BlockComment, end == std::string_view::npos ? s.size() - i : end + 2 - i);
      continue;
    }
    if (c == '\'') {
      push(TokenKind::String, quoted_length(s, i, '\'', false));
      continue;
    }
    if ((c == 'E' || c == 'e') && i + 1 < s.size() && s[i + 1] == '\'') {
      std::size_t len = 1 + quoted_length(s, i + 1, '\'', true);
      push(TokenKind::String, len);
      continue;
    }
    if (c == '"') {
      push(TokenKind::QuotedName, quoted_length(s, i, '"', false));
      continue;
    }
    if (c == '$') {
      if (auto len = dollar_length(s, i); len > 0) {
        push(TokenKind::String, len);
        continue;
      }
      std::size_t j = i + 1;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      push(TokenKind::Word, j - i);
      continue;
    }
    if (std::isdigit(uc) ||
        (c == '.' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      std::size_t j = i;
      while (j < s.size() &&
             (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '.' || s[j] == '_' ||
              ((s[j] == '+' || s[j] == '-') && (s[j - 1] == 'e' || s[j - 1] == 'E'))))
        ++j;
      push(TokenKind::Number, j - i);
      continue;
    }
    if (word_start(uc)) {
      std::size_t j = i + 1;
      while (j < s.size() && word_part(static_cast<unsigned char>(s[j]))) ++j;
      push(TokenKind::Word, j - i);
      continue;
    }
    switch (c) {
      case ',':
        push(TokenKind::Comma, 1);
        continue;
      case '(':
      case '[':
        push(TokenKind::Open, 1);
        continue;
      case ')':
      case ']':
        push(TokenKind::Close, 1);
        continue;
      case ';':
        push(TokenKind::Semicolon, 1);
        continue;
      case '.':
        push(TokenKind::Dot, 1);
        continue;
      default:
        break;
    }
    if (operator_char(c)) {
      std::size_t j = i + 1;
      // A comment opener ends an operator run: "a*/**/b", "x--y".
      while (j < s.size() && operator_char(s[j]) &&
             !(s[j] == '-' && j + 1 < s.size() && s[j + 1] == '-') &&
             !(s[j] == '/' && j + 1 < s.size() && s[j + 1] == '*'))
        ++j;
      push(TokenKind::Operator, j - i);
      continue;
    }
    push(TokenKind::Operator, 1);  // anything else stands alone
  }
  return out;
}

}  // namespace platform::sqlfmt
