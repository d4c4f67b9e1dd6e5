#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::sqlfmt {

enum class TokenKind : std::uint8_t {
  Word,        // identifier or keyword, unquoted
  QuotedName,  // "..."
  String,      // '...', E'...', $tag$...$tag$
  Number,
  Operator,
  Comma,
  Open,
  Close,
  Semicolon,
  Dot,
  LineComment,   // -- up to the end of the line, without the line feed
  BlockComment,  // /* ... */
};

struct Token {
  TokenKind kind;
  std::string text;
};

/// The lexer's tokens in the layout's kinds, white space dropped.
std::vector<Token> tokenize(std::string_view sql);

/// True for the words written in upper case by the upper-case option.
bool is_keyword(std::string_view upper_word);

std::string to_upper_ascii(std::string_view word);

}  // namespace platform::sqlfmt
