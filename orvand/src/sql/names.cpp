#include "sql/names.hpp"

namespace orvand::sql {

std::optional<QualifiedName> read_name(const std::vector<Token>& tokens, std::size_t i) {
  if (i >= tokens.size() || !tokens[i].is_name()) return std::nullopt;
  QualifiedName name;
  name.parts.push_back(tokens[i].value);
  name.part_tokens.push_back(i);
  std::size_t k = i + 1;
  while (k + 1 < tokens.size() && tokens[k].is_punct('.') && tokens[k + 1].is_name()) {
    name.parts.push_back(tokens[k + 1].value);
    name.part_tokens.push_back(k + 1);
    k += 2;
  }
  name.next = k;
  return name;
}

std::vector<std::string> leading_keywords(const std::vector<Token>& tokens, std::size_t max) {
  std::vector<std::string> out;
  for (const auto& t : tokens) {
    if (out.size() >= max || t.kind != TokenKind::Identifier) break;
    out.push_back(ascii_upper(t.value));
  }
  return out;
}

std::size_t matching_paren(const std::vector<Token>& tokens, std::size_t open) {
  int depth = 0;
  for (std::size_t k = open; k < tokens.size(); ++k) {
    if (tokens[k].is_punct('(')) ++depth;
    if (tokens[k].is_punct(')') && --depth == 0) return k;
  }
  return tokens.size();
}

}  // namespace orvand::sql
