/*
 * Folds ASCII case byte by byte on copies, compares without case, and lists the non-ASCII
 * characters whose upper-case form is plain ASCII letters.
 */
#include "platform/text/ascii.hpp"

namespace platform {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_to_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_to_upper(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  // Folding never changes the length, so unequal sizes settle the answer, and the loop can index b
  // by a's size.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_to_lower(a[i]) != ascii_to_lower(b[i])) return false;
  }
  return true;
}

// The non-empty results point at string literals, so they stay valid for the whole program.
std::string_view ascii_upper_mapping(char32_t cp) noexcept {
  switch (cp) {
    case 0x00DF:  // sharp s
      return "SS";
    case 0x0131:  // dotless i
      return "I";
    case 0x017F:  // long s
      return "S";
    case 0xFB00:
      return "FF";
    case 0xFB01:
      return "FI";
    case 0xFB02:
      return "FL";
    case 0xFB03:
      return "FFI";
    case 0xFB04:
      return "FFL";
    case 0xFB05:  // long s + t
    case 0xFB06:
      return "ST";
    default:
      return {};
  }
}

}  // namespace platform
