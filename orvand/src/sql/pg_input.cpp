/*
 * Turns value texts in PostgreSQL's input forms into raw bytes or array elements, and raw bytes
 * into the body of an engine literal. decode_bytea picks the hex or the escape form by the leading
 * `\x`; split_array_literal walks its text once with a single index, unescaping as it splits, and
 * leaves the elements as text. Both stop at the first error and return an InputError in place of a
 * partial result.
 */
#include "sql/pg_input.hpp"

#include <cstdio>

namespace orvand::sql {

namespace {

// Bad hex digits and odd digit counts report this state; the escape form and array literals report
// the one below.
constexpr std::string_view kInvalidParameterValue = "22023";
constexpr std::string_view kInvalidTextRepresentation = "22P02";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A character for a message: itself when printable, else its code.
std::string shown(char c) {
  // Without the cast a byte such as 0xE9 could widen to a negative int and print more than two hex
  // digits.
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string(1, c);
  char hex[8];
  std::snprintf(hex, sizeof hex, "\\x%02x", u);
  return hex;
}

std::expected<std::string, InputError> decode_hex(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size();) {
    // Whitespace is skipped only where a pair may start: `41 42` gives `AB`, while `4 1` fails
    // with the space as an invalid digit.
    if (is_space(hex[i])) {
      ++i;
      continue;
    }
    const int hi = hex_digit(hex[i]);
    if (hi < 0)
      return std::unexpected(InputError{std::string(kInvalidParameterValue),
                                        "invalid hexadecimal digit: \"" + shown(hex[i]) + "\""});
    if (i + 1 >= hex.size())
      return std::unexpected(InputError{std::string(kInvalidParameterValue),
                                        "invalid hexadecimal data: odd number of digits"});
    const int lo = hex_digit(hex[i + 1]);
    if (lo < 0)
      return std::unexpected(
          InputError{std::string(kInvalidParameterValue),
                     "invalid hexadecimal digit: \"" + shown(hex[i + 1]) + "\""});
    out.push_back(static_cast<char>((hi << 4) | lo));
    i += 2;
  }
  return out;
}

bool is_octal(char c) {
  return c >= '0' && c <= '7';
}

}  // namespace

std::expected<std::string, InputError> decode_bytea(std::string_view text) {
  // Only a lower-case x selects hex; `\X41` goes on to the escape form and is refused there. A
  // bare `\x` gives an empty value.
  if (text.size() >= 2 && text[0] == '\\' && text[1] == 'x') return decode_hex(text.substr(2));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      out.push_back(text[i++]);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      out.push_back('\\');
      i += 2;
      continue;
    }
    // The first digit stops at 3 so that the value fits one byte: `\101` gives 64 + 0 + 1 = 65,
    // `\377` gives 255, and `\400` is refused.
    if (i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' && is_octal(text[i + 2]) &&
        is_octal(text[i + 3])) {
      out.push_back(static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) |
                                      (text[i + 3] - '0')));
      i += 4;
      continue;
    }
    // A backslash that starts neither escape, a lone one at the end included, refuses the whole
    // text.
    return std::unexpected(
        InputError{std::string(kInvalidTextRepresentation), "invalid input syntax for type bytea"});
  }
  return out;
}

std::expected<std::vector<std::optional<std::string>>, InputError> split_array_literal(
    std::string_view text) {
  auto malformed = [&](std::string_view detail) {
    std::string message = "malformed array literal: \"";
    message.append(text);
    message.append("\" (");
    message.append(detail);
    message.push_back(')');
    return std::unexpected(InputError{std::string(kInvalidTextRepresentation), std::move(message)});
  };
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < text.size() && is_space(text[i])) ++i;
  };
  skip_space();
  if (i >= text.size() || text[i] != '{') return malformed("it must begin with \"{\"");
  ++i;
  std::vector<std::optional<std::string>> out;
  skip_space();
  // `{}` has to be settled before the loop, which insists on an element in each turn and so
  // refuses `{1,}`.
  if (i < text.size() && text[i] == '}') {
    ++i;
    skip_space();
    if (i != text.size()) return malformed("junk after closing right brace");
    return out;
  }
  while (true) {
    skip_space();
    if (i >= text.size()) return malformed("unexpected end of input");
    if (text[i] == '{') return malformed("multidimensional arrays are not supported");
    std::string element;
    // Remembered so that `"NULL"` stays text and `""` is accepted as an empty element.
    bool quoted = false;
    if (text[i] == '"') {
      quoted = true;
      ++i;
      while (true) {
        if (i >= text.size()) return malformed("unexpected end of input");
        const char c = text[i++];
        if (c == '"') break;
        if (c == '\\') {
          if (i >= text.size()) return malformed("unexpected end of input");
          element.push_back(text[i++]);
          continue;
        }
        element.push_back(c);
      }
      skip_space();
    } else {
      std::size_t trailing = 0;  // unquoted trailing whitespace is dropped
      while (i < text.size() && text[i] != ',' && text[i] != '}') {
        char c = text[i++];
        if (c == '"' || c == '{') return malformed("unexpected character");
        if (c == '\\') {
          if (i >= text.size()) return malformed("unexpected end of input");
          c = text[i++];
          trailing = 0;
          element.push_back(c);
          continue;
        }
        trailing = is_space(c) ? trailing + 1 : 0;
        element.push_back(c);
      }
      element.resize(element.size() - trailing);
      if (element.empty()) return malformed("unexpected \",\" or \"}\"");
    }
    // Setting bit 0x20 folds ASCII case, so `null` and `Null` match as well.
    if (!quoted && element.size() == 4 && (element[0] | 0x20) == 'n' &&
        (element[1] | 0x20) == 'u' && (element[2] | 0x20) == 'l' && (element[3] | 0x20) == 'l') {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(std::move(element));
    }
    if (i >= text.size()) return malformed("unexpected end of input");
    if (text[i] == ',') {
      ++i;
      continue;
    }
    // Only a quoted element can get here with another character, as in `{"a"b}`; the unquoted loop
    // stops at a comma, a brace or the end.
    if (text[i] != '}') return malformed("unexpected character");
    ++i;
    skip_space();
    if (i != text.size()) return malformed("junk after closing right brace");
    return out;
  }
}

std::string engine_blob_literal_body(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    // Writing the quote and backslash as hex keeps a byte from ending the literal or starting an
    // escape: `a'` becomes `a\x27`. The caller adds the surrounding quotes.
    if (u >= 0x20 && u < 0x7F && c != '\\' && c != '\'') {
      out.push_back(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    }
  }
  return out;
}

}  // namespace orvand::sql
