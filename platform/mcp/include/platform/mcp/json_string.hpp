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

/// Bytes `write_nested_literal` writes at most for a text of `size` bytes.
constexpr std::size_t nested_literal_room(std::size_t size) noexcept {
  return 4 + 7 * size;
}

/// `append_nested_literal` written at `to`, which has room for
/// `nested_literal_room(text.size())` bytes; gives the end of what it wrote
/// and adds the size of the plain literal to `literal_size`.
char* write_nested_literal(char* to, std::string_view text, std::size_t& literal_size) noexcept;

}  // namespace platform::mcp
