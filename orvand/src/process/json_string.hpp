#pragma once
// A text as a JSON string, written straight into a line being built.

#include <string>
#include <string_view>

namespace orvand::process {

/// Appends `text` quoted and escaped as the JSON library writes it (no
/// escaping beyond ASCII, bytes that are not UTF-8 replaced), without
/// building a JSON value for it.
void append_json_string(std::string& out, std::string_view text);

}  // namespace orvand::process
