// The SQL type names the loaders accept, and the parser that maps them to
// the engine's types. Every type text that reaches a CREATE, an ALTER or a
// cast has passed this parser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orvandb/core/types/sql_type.hpp"

namespace rurezor::schema {

using orvandb::core::types::SqlType;

/// Trimmed (Unicode white space) and upper-cased (Unicode upper-case mapping).
[[nodiscard]] std::string normalize_type_text(std::string_view text);

/// The type a name stands for; none for a name outside the vocabulary, for
/// NUMERIC parameters outside 1..38 (scale no larger than precision), and
/// for a NUMERIC text with anything but letters, digits, blanks, signs and
/// commas in one trailing pair of parentheses.
[[nodiscard]] std::optional<SqlType> parse_sql_type(std::string_view text);

}  // namespace rurezor::schema
