#include "sql/token.hpp"

namespace orvand::sql {

using platform::ascii_iequals;

bool istarts_with(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

bool Token::is_keyword(std::string_view upper_word) const noexcept {
  return kind == TokenKind::Identifier && ascii_iequals(value, upper_word);
}

}  // namespace orvand::sql
