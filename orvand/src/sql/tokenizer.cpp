/*
 * Turns SQL text into tokens in one forward read of its bytes. `tokenize` first checks the
 * encoding of the whole text, then alternates `skip_blank` and `next` until the end or the first
 * error. `next` picks the token's form from its first bytes and hands quoted, dollar and number
 * forms to their own readers, which share the offset `i_` and leave it just past the token. The
 * start is taken before any prefix, so a token's range covers its prefix and quotes. After an
 * error no partial list is returned.
 */
#include "sql/tokenizer.hpp"

#include <orvandb/core/protocol/codes.hpp>

namespace orvand::sql {

namespace {

namespace sqlstate = orvandb::core::protocol::sqlstate;

bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}
// Bytes from 0x80 up count as letters, so a multi-byte UTF-8 character stays within one identifier
// without being decoded.
bool is_ident_start(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool is_ident_char(char c) noexcept {
  return is_ident_start(c) || is_digit(c) || c == '$';
}
bool is_operator_char(char c) noexcept {
  switch (c) {
    case '+':
    case '-':
    case '*':
    case '/':
    case '<':
    case '>':
    case '=':
    case '~':
    case '!':
    case '@':
    case '#':
    case '%':
    case '^':
    case '&':
    case '|':
    case '`':
    case '?':
      return true;
    default:
      return false;
  }
}

LexError unterminated(std::string_view text, std::size_t from) {
  return {std::string(sqlstate::kSyntaxError),
          "unterminated quoted string at or near \"" + std::string(text.substr(from)) + "\""};
}

// Returns the offset of the first invalid byte sequence and its length, or
// npos when the text is valid UTF-8 without NUL.
std::pair<std::size_t, std::size_t> find_invalid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c == 0) return {i, 1};
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // `min` is the smallest code point that needs this length; anything below it is an overlong
    // form. The bytes C0 AF would give 0x2F, below 0x80, and are refused with length 2.
    unsigned int min = 0;
    unsigned int cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return {i, 1};
    }
    // A sequence cut off by the end of the text is reported with the bytes that remain. Testing
    // this before the loop keeps its reads inside the buffer.
    if (i + len > n) return {i, n - i};
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return {i, k + 1};
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Surrogates (ED A0 80 decodes to 0xD800) and values above 0x10FFFF are not valid in UTF-8,
    // even when the bit patterns of their bytes fit.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {i, len};
    i += len;
  }
  return {std::string_view::npos, 0};
}

}  // namespace

// Reading past the end gives NUL, which matches none of the characters looked for, so look-ahead
// needs no bounds check of its own.
char Lexer::at(std::size_t k) const noexcept {
  return k < s_.size() ? s_[k] : '\0';
}

std::expected<void, LexError> Lexer::skip_blank() {
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if (is_space(c)) {
      ++i_;
    } else if (c == '-' && at(i_ + 1) == '-') {
      while (i_ < s_.size() && s_[i_] != '\n') ++i_;
    } else if (c == '/' && at(i_ + 1) == '*') {
      const std::size_t start = i_;
      int depth = 0;
      while (true) {
        if (i_ >= s_.size()) return std::unexpected(unterminated(s_, start));
        if (s_[i_] == '/' && at(i_ + 1) == '*') {
          ++depth, i_ += 2;
        } else if (s_[i_] == '*' && at(i_ + 1) == '/') {
          i_ += 2;
          if (--depth == 0) break;
        } else {
          ++i_;
        }
      }
    } else {
      break;
    }
  }
  return {};
}

Token Lexer::make(TokenKind kind, std::size_t begin, std::string value) {
  return Token{kind, begin, i_, std::move(value)};
}

std::expected<Token, LexError> Lexer::next() {
  const std::size_t start = i_;
  const char c = s_[i_];
  const char c1 = at(i_ + 1);

  // The prefixed forms are tried before identifiers, because their letters would also start a bare
  // word. The quote must follow directly: `E 'x'` reads as a word and then a string.
  if ((c == 'u' || c == 'U') && c1 == '&' && (at(i_ + 2) == '\'' || at(i_ + 2) == '"')) {
    i_ += 2;
    if (s_[i_] == '"') return quoted_identifier(start);
    return quoted_string(start, /*backslash=*/false, /*decode=*/false);
  }
  if ((c == 'e' || c == 'E') && c1 == '\'') {
    ++i_;
    return quoted_string(start, /*backslash=*/true, /*decode=*/true);
  }
  if ((c == 'b' || c == 'B' || c == 'x' || c == 'X' || c == 'n' || c == 'N') && c1 == '\'') {
    ++i_;
    return quoted_string(start, false, c == 'n' || c == 'N');
  }
  if (is_ident_start(c)) {
    while (i_ < s_.size() && is_ident_char(s_[i_])) ++i_;
    return make(TokenKind::Identifier, start, std::string(s_.substr(start, i_ - start)));
  }
  if (c == '\'') return quoted_string(start, false, true);
  if (c == '"') return quoted_identifier(start);
  if (c == '$') return dollar(start);
  if (is_digit(c) || (c == '.' && is_digit(c1))) return number(start);
  if (c == ':') {
    if (c1 == ':' || c1 == '=') {
      i_ += 2;
      return make(TokenKind::Operator, start, std::string(s_.substr(start, 2)));
    }
    ++i_;
    return make(TokenKind::Punct, start, ":");
  }
  if (is_operator_char(c)) {
    while (i_ < s_.size() && is_operator_char(s_[i_])) {
      // A run stops before a comment mark, so `+--x` gives `+` and leaves the comment to
      // `skip_blank`. The first byte needs no test, since a comment starting there has been
      // skipped before the call.
      if (i_ > start &&
          ((s_[i_] == '-' && at(i_ + 1) == '-') || (s_[i_] == '/' && at(i_ + 1) == '*'))) {
        break;
      }
      ++i_;
    }
    return make(TokenKind::Operator, start, std::string(s_.substr(start, i_ - start)));
  }
  ++i_;
  return make(TokenKind::Punct, start, std::string(1, c));
}

// i_ is on the opening quote.
std::expected<Token, LexError> Lexer::quoted_string(std::size_t start, bool backslash,
                                                    bool decode) {
  ++i_;
  std::string value;
  while (true) {
    if (i_ >= s_.size()) return std::unexpected(unterminated(s_, start));
    const char c = s_[i_];
    if (c == '\'') {
      if (at(i_ + 1) == '\'') {
        value.push_back('\'');
        i_ += 2;
        continue;
      }
      ++i_;
      break;
    }
    // The backslash and the byte after it are taken together, so in `E'it\'s'` the escaped quote
    // does not end the string and the value is `it's`.
    if (backslash && c == '\\') {
      if (i_ + 1 >= s_.size()) return std::unexpected(unterminated(s_, start));
      const char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case 'n':
          value.push_back('\n');
          break;
        case 't':
          value.push_back('\t');
          break;
        case 'r':
          value.push_back('\r');
          break;
        case 'b':
          value.push_back('\b');
          break;
        case 'f':
          value.push_back('\f');
          break;
        default:
          value.push_back(e);
          break;
      }
      continue;
    }
    value.push_back(c);
    ++i_;
  }
  // Undecoded forms keep their full spelling as the value, prefix and quotes included: `X'4F'`
  // stays `X'4F'`.
  if (!decode) value = std::string(s_.substr(start, i_ - start));
  return make(TokenKind::String, start, std::move(value));
}

// i_ is on the opening double quote.
std::expected<Token, LexError> Lexer::quoted_identifier(std::size_t start) {
  ++i_;
  std::string value;
  while (true) {
    if (i_ >= s_.size()) return std::unexpected(unterminated(s_, start));
    if (s_[i_] == '"') {
      if (at(i_ + 1) == '"') {
        value.push_back('"');
        i_ += 2;
        continue;
      }
      ++i_;
      break;
    }
    value.push_back(s_[i_++]);
  }
  if (value.empty()) {
    return std::unexpected(LexError{std::string(sqlstate::kSyntaxError),
                                    "zero-length delimited identifier at or near \"\"\"\""});
  }
  return make(TokenKind::QuotedIdentifier, start, std::move(value));
}

std::expected<Token, LexError> Lexer::dollar(std::size_t start) {
  if (is_digit(at(i_ + 1))) {
    ++i_;
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    return make(TokenKind::Parameter, start, std::string(s_.substr(start, i_ - start)));
  }
  // $tag$ or $$: the tag follows identifier rules without '$'.
  std::size_t k = i_ + 1;
  if (k < s_.size() && s_[k] != '$') {
    if (!is_ident_start(s_[k])) {
      ++i_;
      return make(TokenKind::Punct, start, "$");
    }
    while (k < s_.size() && (is_ident_start(s_[k]) || is_digit(s_[k]))) ++k;
  }
  // A tag that no second `$` closes opens no quote: the `$` stands alone and the letters after it
  // are read again as a word.
  if (k >= s_.size() || s_[k] != '$') {
    ++i_;
    return make(TokenKind::Punct, start, "$");
  }
  // The delimiter holds the tag and both dollars, so `$b$` inside `$a$…$a$` is plain content. The
  // body is copied without any unescaping.
  const std::string_view delim = s_.substr(start, k + 1 - start);
  const std::size_t body = k + 1;
  const std::size_t close = s_.find(delim, body);
  if (close == std::string_view::npos) return std::unexpected(unterminated(s_, start));
  i_ = close + delim.size();
  return make(TokenKind::String, start, std::string(s_.substr(body, close - body)));
}

std::expected<Token, LexError> Lexer::number(std::size_t start) {
  while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
  // A point followed by another is left alone, so `1..` gives the number `1` and two points.
  if (at(i_) == '.' && at(i_ + 1) != '.') {
    ++i_;
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
  }
  // An exponent needs a digit after the letter or its sign; in `1e` the letter starts a new word
  // instead. The two bytes skipped are the letter and either the sign or the first digit.
  if ((at(i_) == 'e' || at(i_) == 'E') &&
      (is_digit(at(i_ + 1)) ||
       ((at(i_ + 1) == '+' || at(i_ + 1) == '-') && is_digit(at(i_ + 2))))) {
    i_ += 2;
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
  }
  return make(TokenKind::Number, start, std::string(s_.substr(start, i_ - start)));
}

std::expected<std::vector<Token>, LexError> tokenize(std::string_view text) {
  // The check comes before lexing, since `next` sorts single bytes and would take a broken
  // sequence into an identifier.
  const auto [bad, len] = find_invalid_utf8(text);
  if (bad != std::string_view::npos) {
    std::string bytes;
    for (std::size_t k = 0; k < len; ++k) {
      if (k) bytes += ' ';
      static constexpr char kHex[] = "0123456789abcdef";
      const auto b = static_cast<unsigned char>(text[bad + k]);
      bytes += "0x";
      bytes += kHex[b >> 4];
      bytes += kHex[b & 15];
    }
    return std::unexpected(LexError{std::string(sqlstate::kCharacterNotInRepertoire),
                                    "invalid byte sequence for encoding \"UTF8\": " + bytes});
  }
  std::vector<Token> out;
  Lexer lexer(text);
  while (true) {
    auto skipped = lexer.skip_blank();
    if (!skipped) return std::unexpected(std::move(skipped).error());
    if (lexer.at_end()) break;
    auto tok = lexer.next();
    if (!tok) return std::unexpected(std::move(tok).error());
    out.push_back(std::move(*tok));
  }
  return out;
}

}  // namespace orvand::sql
