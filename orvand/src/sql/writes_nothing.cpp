#include "sql/writes_nothing.hpp"

#include <cstddef>

#include "sql/tokenizer.hpp"

namespace orvand::sql {
namespace {

// Longer statements gain nothing measurable from skipping the guard.
constexpr std::size_t kLongestRead = 4096;

// Reserved words a parenthesis may follow that name no function (a
// reserved word is never a function's name unless quoted).
bool opens_no_call(const Token& t) {
  if (t.kind != TokenKind::Identifier) return false;
  for (const char* word : {"SELECT", "WHERE", "AND", "OR", "NOT", "IN", "WHEN", "THEN", "ELSE"})
    if (t.is_keyword(word)) return true;
  return false;
}

}  // namespace

bool writes_nothing(std::string_view sql) {
  if (sql.size() > kLongestRead) return false;
  auto tokens = tokenize(sql);
  if (!tokens || tokens->empty()) return false;
  const auto& t = *tokens;
  const bool values = t[0].is_keyword("VALUES");
  if (!values && !t[0].is_keyword("SELECT")) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].is_punct(';') && i + 1 != t.size()) return false;
    if (t[i].kind == TokenKind::Identifier &&
        (t[i].is_keyword("FROM") || t[i].is_keyword("INTO") || t[i].is_keyword("TABLE")))
      return false;
    // A call, or a name the engine looks up in the catalog with arguments;
    // only the list of VALUES rows opens with a bare keyword.
    const bool called = i + 1 < t.size() && t[i + 1].is_punct('(');
    if (called && t[i].is_name() && !(values && i == 0) && !opens_no_call(t[i])) return false;
  }
  return true;
}

}  // namespace orvand::sql
