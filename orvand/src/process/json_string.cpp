/*
 * Appends a text to the caller's buffer as a quoted JSON string in up to two passes: the first
 * looks for a byte beyond ASCII and, on finding one, hands the whole text to the JSON library; the
 * second escapes a pure ASCII text byte by byte.
 */
#include "process/json_string.hpp"

#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvand::process {

void append_json_string(std::string& out, std::string_view text) {
  for (const char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      // Beyond ASCII the library decides what is valid UTF-8 and what it
      // replaces: the rare such text goes through it whole.
      out += nlohmann::ordered_json(std::string(text))
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      // The loop has appended nothing of its own yet, and the dump brings its own quotes, so the
      // output is complete here.
      return;
    }
  }
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  for (const char ch : text) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(ch));
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace orvand::process
