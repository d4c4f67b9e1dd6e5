/*
 * Compares text without regard to ASCII case, for a prefix of a string or a token's whole value.
 */
#include "sql/token.hpp"

namespace orvand::sql {

using platform::ascii_iequals;

bool istarts_with(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

bool Token::same_letters(std::string_view word) const noexcept {
  return ascii_iequals(value, word);
}

}  // namespace orvand::sql
