#pragma once
// Text shown in double quotes inside a message (a name, a value a request
// carried), escaped so that the reader sees what the text holds and no
// control character reaches a terminal or a log line as itself.

#include <string>
#include <string_view>

namespace platform {

/// Appends `"text"`: `"` and `\` behind a backslash; tab, carriage return,
/// line feed and NUL as \t \r \n \0; every other control character (C0, DEL,
/// and the C1 characters U+0080 to U+009F) as \u{hex}, in lower case without
/// leading zeros. All other bytes, ill-formed UTF-8 included, are copied.
void append_quoted_text(std::string& out, std::string_view text);

/// The text as `append_quoted_text` writes it.
[[nodiscard]] std::string quoted_text(std::string_view text);

}  // namespace platform
