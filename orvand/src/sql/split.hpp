#pragma once
// Splitting a Query message into statements at `;` outside literals,
// identifiers and comments.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sql/sql_error.hpp"

namespace orvand::sql {

/// The statements of `text`, each from its first to its last token (comments
/// inside kept). Pieces with no token (blank, comments only) are dropped.
std::expected<std::vector<std::string>, SqlError> split_statements(std::string_view text);

}  // namespace orvand::sql
