// Divisors as the dialect pass wraps them: the right operand of each `/`
// at its precedence, nothing else.

#include <gtest/gtest.h>

#include <string>

#include "sql/dialect.hpp"
#include "sql/tokenizer.hpp"

namespace orvand::sql {
namespace {

// Runs the SQL through the tokenizer and the dialect rewrite and folds every outcome into one
// string, so a case needs a single comparison. A failure gives "lex error" or "error " plus the
// message; a rewrite that returns no new text gives the input back.
std::string spell(const std::string& text) {
  auto tokens = tokenize(text);
  if (!tokens) return "lex error";
  auto out = rewrite_dialect(text, *tokens);
  if (!out) return "error " + out.error().message;
  return out->value_or(text);
}

TEST(Division, TheRightOperandOfEachDivisionIsGuarded) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string g = "__orvan_sys.pg.divisor";
  // Multiplication has the precedence of division, so only b of b * c is wrapped, while 2 ^ 3
  // binds tighter and is wrapped whole. Strings, comments and the // operator must pass unchanged.
  const Case cases[] = {
      {"SELECT 1 / 0", "SELECT 1 / " + g + "(0)"},
      {"SELECT a / b * c FROM t", "SELECT a / " + g + "(b) * c FROM t"},
      {"SELECT a / -b.c::INTEGER FROM t", "SELECT a / " + g + "(-b.c::INTEGER) FROM t"},
      {"SELECT a / (b + c) FROM t", "SELECT a / " + g + "((b + c)) FROM t"},
      {"SELECT count(*) / count(x) FILTER (WHERE x > 0) FROM t",
       "SELECT count(*) / " + g + "(count(x) FILTER (WHERE x > 0)) FROM t"},
      {"SELECT a / 2 ^ 3 FROM t", "SELECT a / " + g + "(2 ^ 3) FROM t"},
      {"SELECT a / CASE WHEN b THEN 1 ELSE 2 END FROM t",
       "SELECT a / " + g + "(CASE WHEN b THEN 1 ELSE 2 END) FROM t"},
      {"SELECT x / y[1] / z FROM t", "SELECT x / " + g + "(y[1]) / " + g + "(z) FROM t"},
      {"SELECT '/a/b' AS p /* 1 / 0 */", "SELECT '/a/b' AS p /* 1 / 0 */"},
      {"SELECT a // b FROM t", "SELECT a // b FROM t"},
  };
  for (const auto& c : cases) EXPECT_EQ(spell(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orvand::sql
