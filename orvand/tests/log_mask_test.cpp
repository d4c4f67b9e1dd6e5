/*
 * Checks masked_sql, which prepares a statement for the log: literals turn into question marks,
 * comments disappear, and the result is cut at a byte limit. The first test compares whole
 * statements under a limit none of them reaches; the second looks at the cut itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "sql/log_mask.hpp"

namespace orvand::sql {
namespace {

struct MaskCase {
  const char* name;
  std::string text;
  std::string logged;
};

// A closed string becomes '?' and loses its prefix, a number becomes a bare ?. When a quote never
// closes, its start cannot be relied on, so masking may begin earlier: with 'secret left open, t1
// turns into t? and the rest goes, although the digit of t1 stays in a well-formed statement.
const MaskCase kStatements[] = {
    {"string", "SELECT * FROM t WHERE name = 'secret'", "SELECT * FROM t WHERE name = '?'"},
    {"doubled quote", "SELECT 'it''s secret'", "SELECT '?'"},
    {"escape string", "SELECT E'sec\\'ret', e'x'", "SELECT '?', '?'"},
    {"dollar quote", "SELECT $$secret$$ || $tag$a'b$tag$", "SELECT '?' || '?'"},
    {"bit, hex, unicode and national strings", "SELECT B'101', X'FF', U&'d\\0061t', N'n'",
     "SELECT '?', '?', '?', '?'"},
    {"typed literal", "SELECT DATE '2024-05-06'", "SELECT DATE '?'"},
    {"numbers", "SELECT 42, -3.5, 1e10, .5 FROM t1 LIMIT 10", "SELECT ?, -?, ?, ? FROM t1 LIMIT ?"},
    {"names and parameters stay", "SELECT \"Secret Col\", x::int FROM \"t\" WHERE a = $1",
     "SELECT \"Secret Col\", x::int FROM \"t\" WHERE a = $1"},
    {"line comment", "SELECT 1 -- 'secret' 99\n, 2", "SELECT ? , ?"},
    {"block comment", "SELECT /* secret 'x' */ a", "SELECT a"},
    {"unterminated string", "SELECT a, 'secret", "SELECT a, ?"},
    {"unterminated dollar quote", "SELECT $x$secret", "SELECT ?"},
    {"unterminated comment", "SELECT a /* secret", "SELECT a ?"},
    {"unterminated text stops before a number", "SELECT a FROM t1 WHERE b = 'secret",
     "SELECT a FROM t?"},
    {"invalid UTF-8", std::string("SELECT '\xff secret'"), "SELECT ?"},
    {"empty", "", ""},
};

TEST(LogMask, Statements) {
  for (const auto& c : kStatements) {
    EXPECT_EQ(masked_sql(c.text, 1000), c.logged) << c.name;
  }
}

TEST(LogMask, LongStatementsAreCutAtACharacterBoundary) {
  std::string sql = "SELECT " + std::string(2000, 'a');
  // The limit covers the statement only: 7 bytes of "SELECT " and 93 of the name make 100, and the
  // dots come on top.
  EXPECT_EQ(masked_sql(sql, 100), sql.substr(0, 100) + "...");
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xc3\xa9";  // é
  // Ten bytes leave three after "SELECT ", room for one two-byte character. The second would be
  // split, so the text ends at byte 9.
  std::string cut = masked_sql("SELECT " + wide, 10);
  EXPECT_EQ(cut, "SELECT \xc3\xa9...");
  // A literal past the cut is masked all the same.
  EXPECT_EQ(masked_sql("SELECT a, '" + std::string(5000, 's') + "'", 20), "SELECT a, '?'");
}

}  // namespace
}  // namespace orvand::sql
