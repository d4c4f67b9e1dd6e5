#include "platform/mcp/json_string.hpp"

#include <cstdint>
#include <cstring>

namespace platform::mcp {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool needs_escape(unsigned char c) noexcept {
  return c < 0x20 || c == '"' || c == '\\';
}

// The escaped form of one byte that needs it; gives its length (2 or 6).
std::size_t escape_byte(unsigned char c, char* to) noexcept {
  to[0] = '\\';
  switch (c) {
    case '"':
      to[1] = '"';
      return 2;
    case '\\':
      to[1] = '\\';
      return 2;
    case '\b':
      to[1] = 'b';
      return 2;
    case '\f':
      to[1] = 'f';
      return 2;
    case '\n':
      to[1] = 'n';
      return 2;
    case '\r':
      to[1] = 'r';
      return 2;
    case '\t':
      to[1] = 't';
      return 2;
    default:
      to[1] = 'u';
      to[2] = '0';
      to[3] = '0';
      to[4] = kHex[c >> 4];
      to[5] = kHex[c & 0xF];
      return 6;
  }
}

// Whether one of eight bytes may need escaping (a byte below 0x20, a quote
// or a backslash); bytes of 0x80 and above never trip it.
bool word_may_need_escape(std::uint64_t w) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto below = [&](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x & kHigh; };
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  return (below(w, 0x20) | below(quote, 1) | below(backslash, 1)) != 0;
}

// The start of the first byte at or after `from` that needs escaping.
std::size_t next_special(std::string_view text, std::size_t from) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = from;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (word_may_need_escape(w)) break;
  }
  for (; i < text.size(); ++i)
    if (needs_escape(p[i])) return i;
  return text.size();
}

// `text` escaped twice at `to` (room for 7 bytes a byte); adds the size of
// the once-escaped form to `once_size`.
char* write_escaped_twice(char* to, std::string_view text, std::size_t& once_size) noexcept {
  once_size += text.size();
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t special = next_special(text, at);
    std::memcpy(to, text.data() + at, special - at);
    to += special - at;
    if (special == text.size()) break;
    char once[6];
    const std::size_t n = escape_byte(static_cast<unsigned char>(text[special]), once);
    once_size += n - 1;
    // The once-escaped form holds no control byte: only `\` and `"` need escaping again.
    for (std::size_t i = 0; i < n; ++i) {
      if (once[i] == '\\' || once[i] == '"') *to++ = '\\';
      *to++ = once[i];
    }
    at = special + 1;
  }
  return to;
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t special = next_special(text, at);
    out.append(text.data() + at, special - at);
    if (special == text.size()) break;
    char once[6];
    out.append(once, escape_byte(static_cast<unsigned char>(text[special]), once));
    at = special + 1;
  }
}

std::size_t append_escaped_twice(std::string& out, std::string_view text) {
  // A slice at a time, so that the room asked for stays near what is written
  // however long the text.
  constexpr std::size_t kSlice = 4096;
  std::size_t once_size = 0;
  for (std::size_t at = 0; at < text.size(); at += kSlice) {
    const std::string_view part = text.substr(at, kSlice);
    const std::size_t from = out.size();
    out.resize_and_overwrite(from + 7 * part.size(), [&](char* data, std::size_t) {
      return static_cast<std::size_t>(write_escaped_twice(data + from, part, once_size) - data);
    });
  }
  return once_size;
}

std::size_t append_nested_literal(std::string& out, std::string_view text) {
  out += "\\\"";
  const std::size_t size = append_escaped_twice(out, text) + 2;
  out += "\\\"";
  return size;
}

char* write_nested_literal(char* to, std::string_view text, std::size_t& literal_size) noexcept {
  *to++ = '\\';
  *to++ = '"';
  to = write_escaped_twice(to, text, literal_size);
  *to++ = '\\';
  *to++ = '"';
  literal_size += 2;
  return to;
}

}  // namespace platform::mcp
