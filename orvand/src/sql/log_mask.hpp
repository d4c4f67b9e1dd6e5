#pragma once
// SQL and error texts in the form the engine's log may hold: the shape of a
// statement or message stays readable, the values it carries do not.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/text/masked_error.hpp"

namespace orvand::sql {

/// `sql` with every string literal ('…', E'…', B'…', X'…', U&'…', $tag$…$tag$)
/// written as '?' and every numeric literal as ?. Names (quoted or not),
/// keywords, operators and $n parameters stay as written; comments become a
/// space. Text the tokenizer cannot read (an unterminated quote, invalid
/// UTF-8) is kept only up to the first character that could start a literal
/// or a comment. The result is cut to about `max_bytes`, at a character
/// boundary, with "..." appended.
std::string masked_sql(std::string_view sql, std::size_t max_bytes);

/// Error texts are masked as every log of the system masks them.
using platform::masked_error_text;

}  // namespace orvand::sql
