#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// JSON string texts written straight into an answer line, byte for byte as
// `dump_compact` would write them: `"` and `\` escaped, \b \f \n \r \t by
// their short forms, other control bytes as \u00xx, everything else as it is.
// "Nested" forms write a text that is itself the inside of a JSON string, so
// an answer whose text item holds JSON can be written once, already escaped.

namespace platform::mcp {

/// The inside of a JSON string holding `text` (valid UTF-8), without quotes.
void append_escaped(std::string& out, std::string_view text);

/// The inside of a JSON string holding `json_text`: `append_escaped` applied
/// once more to what it writes for `text`. Gives the size the once-escaped
/// form would have, without writing it.
std::size_t append_escaped_twice(std::string& out, std::string_view text);

/// `"text"` as a JSON string literal, escaped once more as the inside of an
/// enclosing string (`\"…\"`). Gives the size of the plain literal, quotes
/// included.
std::size_t append_nested_literal(std::string& out, std::string_view text);

}  // namespace platform::mcp
