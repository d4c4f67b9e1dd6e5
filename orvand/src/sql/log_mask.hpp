#pragma once
// SQL and error texts in the form the engine's log may hold: the shape of a
// statement or message stays readable, the values it carries do not.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvand::sql {

/// `sql` with every string literal ('…', E'…', B'…', X'…', U&'…', $tag$…$tag$)
/// written as '?' and every numeric literal as ?. Names (quoted or not),
/// keywords, operators and $n parameters stay as written; comments become a
/// space. Text the tokenizer cannot read (an unterminated quote, invalid
/// UTF-8) is kept only up to the first character that could start a literal
/// or a comment. The result is cut to about `max_bytes`, at a character
/// boundary, with "..." appended.
std::string masked_sql(std::string_view sql, std::size_t max_bytes);

/// An error text kept only up to the first character that may begin a value
/// the engine quoted into it (a quote, a digit, a colon other than the one
/// ending a leading "… Error:" class, '=', a bracket, '$' or a line break),
/// with " ?" appended when something was cut. Also cut to `max_bytes`.
std::string masked_error_text(std::string_view text, std::size_t max_bytes);

}  // namespace orvand::sql
