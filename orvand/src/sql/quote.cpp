/*
 * Wraps text in a quote character and doubles that character inside: `a"b` becomes `"a""b"` as an
 * identifier, and empty text becomes two quotes.
 */
#include "sql/quote.hpp"

namespace orvand::sql {

namespace {
std::string quote(std::string_view s, char q) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(q);
  for (char c : s) {
    if (c == q) out.push_back(q);
    out.push_back(c);
  }
  out.push_back(q);
  return out;
}
}  // namespace

std::string quote_identifier(std::string_view name) {
  return quote(name, '"');
}
std::string quote_literal(std::string_view text) {
  return quote(text, '\'');
}

}  // namespace orvand::sql
