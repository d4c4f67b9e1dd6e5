#pragma once
// A hand-written lexer following PostgreSQL's lexical rules: whitespace and
// comments are skipped (their bytes stay in the source between tokens), every
// other piece becomes a Token with its byte range.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sql/sql_error.hpp"
#include "sql/token.hpp"

namespace orvand::sql {

using LexError = SqlError;

/// Tokenizes `text`. Fails on an unterminated literal, quoted identifier,
/// dollar quote or block comment (42601), and on NUL bytes or invalid UTF-8
/// (22021).
std::expected<std::vector<Token>, LexError> tokenize(std::string_view text);

/// Reads the tokens of `text` one at a time from its start, for readers that
/// need only the first few: no check of the whole text's encoding, and an
/// error only where reading reaches it.
class Lexer {
 public:
  explicit Lexer(std::string_view text) noexcept : s_(text) {}

  /// Skips white space and comments; fails on an unterminated block comment.
  std::expected<void, LexError> skip_blank();
  [[nodiscard]] bool at_end() const noexcept { return i_ >= s_.size(); }
  /// The byte offset reading has reached.
  [[nodiscard]] std::size_t offset() const noexcept { return i_; }
  /// The token at the offset (after `skip_blank`, not at the end).
  std::expected<Token, LexError> next();

 private:
  [[nodiscard]] char at(std::size_t k) const noexcept;
  Token make(TokenKind kind, std::size_t begin, std::string value);
  std::expected<Token, LexError> quoted_string(std::size_t start, bool backslash, bool decode);
  std::expected<Token, LexError> quoted_identifier(std::size_t start);
  std::expected<Token, LexError> dollar(std::size_t start);
  std::expected<Token, LexError> number(std::size_t start);

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace orvand::sql
