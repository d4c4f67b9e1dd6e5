/*
 * Builds the pattern in one pass, turning each special character into a bracket class that holds
 * only it.
 */
#include "platform/text/glob_pattern.hpp"

namespace platform {

std::string literal_glob_pattern(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '*' || c == '?' || c == '[') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace platform
