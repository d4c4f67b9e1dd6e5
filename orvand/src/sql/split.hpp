#pragma once
// Splitting a Query message into statements at `;` outside literals,
// identifiers and comments.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sql/sql_error.hpp"
#include "sql/token.hpp"

namespace orvand::sql {

/// The statements of `text`, each from its first to its last token (comments
/// inside kept). Pieces with no token (blank, comments only) are dropped.
std::expected<std::vector<std::string>, SqlError> split_statements(std::string_view text);

/// The same; when `text` holds one statement, `lone` gets its tokens as
/// `tokenize` reads the statement's own text (offsets from its start), and
/// is emptied otherwise.
std::expected<std::vector<std::string>, SqlError> split_statements(std::string_view text,
                                                                   std::vector<Token>& lone);

}  // namespace orvand::sql
