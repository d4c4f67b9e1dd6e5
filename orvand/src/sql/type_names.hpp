#pragma once
// Type names as clients write them, mapped to what DuckDB means by the same
// words in PostgreSQL's sense.

#include <cstddef>
#include <expected>
#include <vector>

#include "sql/edits.hpp"
#include "sql/sql_error.hpp"
#include "sql/token.hpp"

namespace orvand::sql {

enum class TypePosition {
  Cast,              // after :: or CAST(… AS
  ColumnDefinition,  // CREATE TABLE (…), ADD COLUMN, ALTER … TYPE
};

/// Records the rewrite of the type starting at tokens[i] (BYTES, FLOAT, a
/// bare NUMERIC cast of a literal as the literal's own precision and scale),
/// checks NUMERIC/DECIMAL modifiers and refuses a bare NUMERIC anywhere else
/// (it would round) and the types the dialect lacks (SERIAL, UUID, JSON …),
/// with advice.
/// A quoted literal cast to a binary type is read as bytea input (`\x` hex
/// or the escape form) and written in the engine's own form; `text` is the
/// statement the tokens come from.
std::expected<void, SqlError> rewrite_type(std::string_view text, const std::vector<Token>& tokens,
                                           std::size_t i, TypePosition position, Edits& edits);

}  // namespace orvand::sql
