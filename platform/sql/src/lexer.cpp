/*
 * Cuts SQL text into tokens without changing or copying it. `scan` does the work: from a byte
 * offset it skips white space, picks the kind from the first one or two bytes and finds where the
 * token ends. The other entry points call it again from the end of the last token, so no state is
 * kept between calls. The order of the tests in `scan` matters, since comments, E strings and
 * numbers begin with characters that later tests would also accept.
 */
#include "platform/sql/lexer.hpp"

#include <optional>

namespace platform::sql {
namespace {

bool is_ascii_letter(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(unsigned char c) noexcept {
  return c >= '0' && c <= '9';
}
bool is_ascii_alnum(unsigned char c) noexcept {
  return is_ascii_letter(c) || is_digit(c);
}

// A byte above ASCII belongs to a word (a name in any script, and bytes that
// are no well-formed UTF-8) unless it starts a white-space character.
bool starts_word(std::string_view s, std::size_t i) noexcept {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return c == '_' || is_ascii_letter(c);
  return !is_white_space(decode(s, i).cp);
}

// The end of the word-like run starting at `i`; `dollar` lets '$' continue it.
std::size_t word_end(std::string_view s, std::size_t i, bool dollar) noexcept {
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!(c == '_' || is_ascii_alnum(c) || (dollar && c == '$'))) break;
      ++i;
      continue;
    }
    const Decoded d = decode(s, i);
    if (is_white_space(d.cp)) break;
    // A malformed byte has size 1, so the loop moves on even through broken UTF-8.
    i += d.size;
  }
  return i;
}

bool is_operator_char(char c) noexcept {
  return std::string_view("+-*/<>=~!@#%^&|`?:").find(c) != std::string_view::npos;
}

bool opens_comment(std::string_view s, std::size_t i) noexcept {
  return i + 1 < s.size() && ((s[i] == '-' && s[i + 1] == '-') || (s[i] == '/' && s[i + 1] == '*'));
}

// The end of a quoted run whose opening quote is at `i`, where a doubled
// quote stands for one; `backslash` also honours backslash escapes.
std::size_t quoted_end(std::string_view s, std::size_t i, char quote, bool backslash) noexcept {
  std::size_t j = i + 1;
  while (j < s.size()) {
    // The escape test comes before the quote test, so in e'a\'b' the middle quote does not close
    // the string. A backslash as the last byte is taken as a plain character, which keeps `j`
    // within the text.
    if (backslash && s[j] == '\\' && j + 1 < s.size()) {
      j += 2;
      continue;
    }
    if (s[j] == quote) {
      if (j + 1 < s.size() && s[j + 1] == quote) {
        j += 2;
        continue;
      }
      return j + 1;
    }
    ++j;
  }
  return s.size();
}

// The end of the nested block comment opened at `i`, or none when it never
// closes.
std::optional<std::size_t> block_comment_end(std::string_view s, std::size_t i) noexcept {
  std::size_t depth = 1;
  std::size_t j = i + 2;
  while (j + 1 < s.size()) {
    if (s[j] == '/' && s[j + 1] == '*') {
      ++depth;
      j += 2;
    } else if (s[j] == '*' && s[j + 1] == '/') {
      j += 2;
      if (--depth == 0) return j;
    } else {
      ++j;
    }
  }
  return std::nullopt;
}

// The end of the dollar quote opened at `i` ("$tag$", the tag a name without
// '$' or nothing), or none when `i` opens none (a parameter such as $1).
std::optional<std::size_t> dollar_quote_end(std::string_view s, std::size_t i) noexcept {
  std::size_t j = i + 1;
  // '$' must end the tag here, or the word would swallow the dollar that completes the opener. For
  // "$1" no tag starts, the next byte is no dollar, and the answer is none.
  if (j < s.size() && starts_word(s, j)) j = word_end(s, j, /*dollar=*/false);
  if (j >= s.size() || s[j] != '$') return std::nullopt;
  // The tag keeps both dollars, so "$f$ a $$ b $f$" is searched for "$f$" and the "$$" inside is
  // passed over.
  const std::string_view tag = s.substr(i, j + 1 - i);
  const auto close = s.find(tag, j + 1);
  if (close == std::string_view::npos) return s.size();
  return close + tag.size();
}

// The end of a number at `i`: written as it stands, so that a display keeps
// it whole (1e-5, 1_000, 0x1F).
std::size_t number_end(std::string_view s, std::size_t i) noexcept {
  std::size_t j = i;
  while (j < s.size()) {
    const auto c = static_cast<unsigned char>(s[j]);
    // A sign belongs to the number only right after an e: "1e-5" is one token, while "1-5" ends
    // before the sign.
    const bool exponent_sign =
        (c == '+' || c == '-') && j > i && (s[j - 1] == 'e' || s[j - 1] == 'E');
    if (!(is_ascii_alnum(c) || c == '.' || c == '_' || exponent_sign)) break;
    ++j;
  }
  return j;
}

TokenKind punctuation(char c) noexcept {
  switch (c) {
    case ',':
      return TokenKind::Comma;
    case '(':
      return TokenKind::LeftParen;
    case ')':
      return TokenKind::RightParen;
    case '[':
      return TokenKind::LeftBracket;
    case ']':
      return TokenKind::RightBracket;
    case ';':
      return TokenKind::Semicolon;
    case '.':
      return TokenKind::Dot;
    default:
      return TokenKind::Operator;
  }
}

}  // namespace

Decoded decode(std::string_view s, std::size_t pos) noexcept {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  // The lead byte sets how many bytes follow, its own payload bits and the smallest code point
  // that needs this length. For E2 80 A8 `cp` goes 0x2, 0x80, 0x2028.
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  if (pos + need >= s.size()) return {kInvalid, 1};
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {kInvalid, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, values past the Unicode range and surrogates are malformed: C0 80 decodes to
  // 0, below the minimum of 0x80. Only the first byte is consumed then, so the next one is decoded
  // afresh.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalid, 1};
  return {cp, need + 1};
}

bool is_white_space(std::uint32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

Scanned scan(std::string_view s, std::size_t pos, Strings strings) noexcept {
  while (pos < s.size()) {
    const Decoded d = decode(s, pos);
    if (!is_white_space(d.cp)) break;
    pos += d.size;
  }
  if (pos >= s.size()) return {false, {TokenKind::Operator, s.size(), s.size()}};
  auto token = [&](TokenKind kind, std::size_t end) { return Scanned{true, {kind, pos, end}}; };
  const char c = s[pos];
  const bool escaped = strings == Strings::Escaped;
  if (c == '-' && pos + 1 < s.size() && s[pos + 1] == '-') {
    const auto eol = s.find_first_of("\r\n", pos);
    return token(TokenKind::LineComment, eol == std::string_view::npos ? s.size() : eol);
  }
  if (c == '/' && pos + 1 < s.size() && s[pos + 1] == '*')
    return token(TokenKind::BlockComment, block_comment_end(s, pos).value_or(s.size()));
  if (c == '\'') return token(TokenKind::String, quoted_end(s, pos, '\'', false));
  // This has to precede the word test, which would take the E alone. The quote is at `pos + 1`,
  // but the token starts at the E.
  if (escaped && (c == 'E' || c == 'e') && pos + 1 < s.size() && s[pos + 1] == '\'')
    return token(TokenKind::String, quoted_end(s, pos + 1, '\'', true));
  if (c == '"') return token(TokenKind::QuotedName, quoted_end(s, pos, '"', false));
  if (c == '$') {
    if (escaped)
      if (const auto end = dollar_quote_end(s, pos)) return token(TokenKind::String, *end);
    std::size_t j = pos + 1;
    while (j < s.size() && is_digit(static_cast<unsigned char>(s[j]))) ++j;
    return token(TokenKind::Parameter, j);
  }
  if (is_digit(static_cast<unsigned char>(c)) ||
      (c == '.' && pos + 1 < s.size() && is_digit(static_cast<unsigned char>(s[pos + 1]))))
    return token(TokenKind::Number, number_end(s, pos));
  if (starts_word(s, pos)) return token(TokenKind::Word, word_end(s, pos, /*dollar=*/true));
  if (is_operator_char(c)) {
    // A comment opener ends an operator run: "a*/**/b", "x--y".
    std::size_t j = pos + 1;
    while (j < s.size() && is_operator_char(s[j]) && !opens_comment(s, j)) ++j;
    return token(TokenKind::Operator, j);
  }
  // Like the returns above, this ends past `pos`, which is what lets `lex` come to an end.
  return token(punctuation(c), pos + 1);
}

std::vector<Token> lex(std::string_view sql, Strings strings) {
  std::vector<Token> out;
  for (Scanned next = scan(sql, 0, strings); next.found; next = scan(sql, next.token.end, strings))
    out.push_back(next.token);
  return out;
}

std::string_view strip_leading_comments(std::string_view sql) noexcept {
  std::size_t pos = 0;
  for (;;) {
    const Scanned next = scan(sql, pos);
    // An unclosed block comment is a token up to the end of the text, so the next scan finds
    // nothing and the result is empty.
    if (!next.found) return {};
    if (!next.token.is_comment()) return sql.substr(next.token.begin);
    pos = next.token.end;
  }
}

std::string_view first_word(std::string_view sql) noexcept {
  const std::string_view rest = strip_leading_comments(sql);
  const Scanned next = scan(rest, 0);
  if (!next.found || next.token.kind != TokenKind::Word) return {};
  // The offsets count from `rest`, so the word must be cut from it and not from `sql`.
  return next.token.text(rest);
}

}  // namespace platform::sql
