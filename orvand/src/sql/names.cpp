/*
 * Answers small questions about a token list by index: where a dotted name or a parenthesis ends,
 * and what stands before or after a name. The functions keep no state and leave the tokens alone,
 * so a caller can pass an index from one on to another, such as the `next` of read_name to
 * alias_follows.
 */
#include "sql/names.hpp"

#include <array>

namespace orvand::sql {

namespace {

// Words that may follow a table reference without being its alias.
constexpr std::array<std::string_view, 40> kAfterTableRef = {
    "WHERE",     "JOIN",       "INNER",   "LEFT",    "RIGHT", "FULL",   "CROSS",       "NATURAL",
    "ON",        "USING",      "GROUP",   "ORDER",   "LIMIT", "OFFSET", "UNION",       "EXCEPT",
    "INTERSECT", "HAVING",     "WINDOW",  "QUALIFY", "FETCH", "FOR",    "RETURNING",   "SET",
    "VALUES",    "POSITIONAL", "ASOF",    "ANTI",    "SEMI",  "SAMPLE", "TABLESAMPLE", "OUTER",
    "LATERAL",   "PIVOT",      "UNPIVOT", "SELECT",  "WITH",  "AND",    "OR",          "INTO"};

}  // namespace

std::optional<QualifiedName> read_name(const std::vector<Token>& tokens, std::size_t i) {
  if (i >= tokens.size() || !tokens[i].is_name()) return std::nullopt;
  QualifiedName name;
  name.parts.push_back(tokens[i].value);
  name.part_tokens.push_back(i);
  std::size_t k = i + 1;
  // A dot is taken only with a name after it: a list ending in `a.` gives the one part `a`, with
  // `next` on the dot.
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
    // Stopping at the first token that is not a bare word keeps out[n] matched to tokens[n], so
    // callers may use one index for both.
    if (out.size() >= max || t.kind != TokenKind::Identifier) break;
    out.push_back(ascii_upper(t.value));
  }
  return out;
}

std::size_t matching_paren(const std::vector<Token>& tokens, std::size_t open) {
  int depth = 0;
  for (std::size_t k = open; k < tokens.size(); ++k) {
    if (tokens[k].is_punct('(')) ++depth;
    // For `( a ( b ) )` the depth runs 1, 2, 1, 0 and index 5 is returned.
    if (tokens[k].is_punct(')') && --depth == 0) return k;
  }
  return tokens.size();
}

bool is_after_table_ref(std::string_view word) {
  for (auto w : kAfterTableRef) {
    if (iequals(word, w)) return true;
  }
  return false;
}

bool alias_follows(const std::vector<Token>& tokens, std::size_t next) {
  if (next >= tokens.size()) return false;
  const Token& t = tokens[next];
  if (t.is_keyword("AS")) return true;
  // Quoted, even a listed word is an alias, as in `t "where"`.
  if (t.kind == TokenKind::QuotedIdentifier) return true;
  if (t.kind == TokenKind::Identifier) return !is_after_table_ref(t.value);
  return false;
}

// A whole select-list item spans tokens[first, after): it then needs a
// column name of its own, as PostgreSQL names function results.
bool is_select_item(const std::vector<Token>& tokens, std::size_t first, std::size_t after) {
  if (first == 0) return false;
  const Token& before = tokens[first - 1];
  if (!before.is_keyword("SELECT") && !before.is_punct(',')) return false;
  if (after >= tokens.size()) return true;
  const Token& t = tokens[after];
  // `f() AS x` and `f() + 1` answer false: the item has a name or goes on.
  return t.is_punct(',') || t.is_punct(';') || t.is_keyword("FROM");
}

}  // namespace orvand::sql
