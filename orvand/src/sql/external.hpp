#pragma once
// external('<path>', format => '<f>'[, <name> => <value>]…): the system's
// table function over data files, mapped onto DuckDB's readers.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "sql/sql_error.hpp"
#include "sql/token.hpp"

namespace orvand::sql {

/// The replacement for tokens[open - 1 .. close] (the call `external(…)`),
/// or nothing when this format is left to a later stage. Option names are
/// case-insensitive; an unknown format is refused (22023).
std::expected<std::optional<std::string>, SqlError> rewrite_external(
    const std::vector<Token>& tokens, std::size_t open, std::size_t close);

}  // namespace orvand::sql
