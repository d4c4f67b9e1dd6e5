#pragma once
// The one SQL lexer: where a token of SQL text starts and ends, as the engine
// reads it. Comments nest (`/* a /* b */ still comment */`), a string is
// '...' with '' for a quote, E'...' also takes backslash escapes, $tag$...$tag$
// runs to the same tag, and a quoted name is "..." with "" for a quote.
// Unicode White_Space separates tokens (the engine reads it as a blank). An
// unterminated string, quoted name or comment runs to the end of the text.
// Nothing here fails; only `lex` allocates.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace platform::sql {

enum class TokenKind : std::uint8_t {
  Word,          // identifier or keyword, unquoted
  QuotedName,    // "..."
  String,        // '...', E'...', $tag$...$tag$
  Number,        // digits and whatever letters, digits, dots and signs of an exponent follow
  Parameter,     // $ and the digits after it ($1)
  Operator,      // a run of operator characters, or any other character alone
  Comma,         // ,
  LeftParen,     // (
  RightParen,    // )
  LeftBracket,   // [
  RightBracket,  // ]
  Semicolon,     // ;
  Dot,           // .
  LineComment,   // -- up to the end of the line, the line end left out
  BlockComment,  // /* ... */
};

struct Token {
  TokenKind kind;
  std::size_t begin;  // byte offsets into the text
  std::size_t end;

  [[nodiscard]] std::string_view text(std::string_view sql) const noexcept {
    return sql.substr(begin, end - begin);
  }
  [[nodiscard]] bool is_comment() const noexcept {
    return kind == TokenKind::LineComment || kind == TokenKind::BlockComment;
  }
};

/// How strings are read. Engines differ on backslash escapes in E'' strings
/// and on dollar quoting; a reader that must not be fooled by either reads a
/// text both ways.
enum class Strings : std::uint8_t {
  Escaped,  // E'' takes backslash escapes, $tag$ opens a dollar quote
  Plain,    // neither: E is a word before a standard string, $ stands alone
};

/// The token at or after `pos` (white space skipped), or none when only
/// white space remains (`end` of the text, kind unspecified, empty).
struct Scanned {
  bool found;
  Token token;
};
[[nodiscard]] Scanned scan(std::string_view sql, std::size_t pos,
                           Strings strings = Strings::Escaped) noexcept;

/// Every token of the text, comments included, white space left out.
[[nodiscard]] std::vector<Token> lex(std::string_view sql, Strings strings = Strings::Escaped);

/// The text after its leading white space and comments (empty when nothing
/// else is left, or a block comment never closes).
[[nodiscard]] std::string_view strip_leading_comments(std::string_view sql) noexcept;

/// The first token after leading white space and comments when it is a word
/// (an unquoted identifier or keyword, as written), else empty.
[[nodiscard]] std::string_view first_word(std::string_view sql) noexcept;

/// A code point decoded from UTF-8.
struct Decoded {
  std::uint32_t cp;  // kInvalid for a byte that starts no well-formed sequence
  std::size_t size;  // bytes consumed, at least 1
};
inline constexpr std::uint32_t kInvalid = 0xFFFFFFFFu;

/// The code point that starts at `pos` (which is inside `s`).
[[nodiscard]] Decoded decode(std::string_view s, std::size_t pos) noexcept;

/// Unicode White_Space.
[[nodiscard]] bool is_white_space(std::uint32_t cp) noexcept;

}  // namespace platform::sql
