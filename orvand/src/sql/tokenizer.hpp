#pragma once
// A hand-written lexer following PostgreSQL's lexical rules: whitespace and
// comments are skipped (their bytes stay in the source between tokens), every
// other piece becomes a Token with its byte range.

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

}  // namespace orvand::sql
