/*
 * Pins down the exact text that format produces for SQL statements. A table pairs each input with
 * its full expected output, and one test runs the whole table with shared display options; a
 * second test switches keyword upper-casing off. Whole strings are compared, so a change in a
 * single space, line feed or indent shows up as a failure.
 */
#include "platform/sqlfmt/format.hpp"

#include <string>

#include <gtest/gtest.h>

namespace platform::sqlfmt {
namespace {

// Both tests start from these options. The expected strings in the table spell out their effect,
// so changing a value here can mean rewriting them.
Options display_options() {
  Options o;
  o.indent = "  ";
  o.uppercase_keywords = true;
  o.lines_between_statements = 1;
  // One means a single line feed and no blank line: the second of two statements starts on the
  // line right after the first one's semicolon.
  o.max_inline_block = 50;
  return o;
}

// One row of the table; name serves as the label in failure output.
struct Case {
  const char* name;
  std::string sql;
  std::string expected;
};

// A group of exactly 50 characters, parentheses included, and one of 51.
const std::string k50 = "(a = 1 AND " + std::string(38, 'b') + ")";
// The 11 characters up to the space after AND, 39 times b and the closing parenthesis make 51, one
// more than max_inline_block, so this is the shortest length that gets broken out.
const std::string k51 = "(a = 1 AND " + std::string(39, 'b') + ")";

// Must stay below k50 and k51: these objects are initialized in order of definition, and some rows
// build their strings from them. Adjacent literals join into one string, so a piece that stops
// mid-line continues in the next.
const Case kCases[] = {
    {"keywords upper, names kept", "select a from t", "SELECT\n  a\nFROM\n  t"},
    {"mixed case names and functions", "Select MyCol, count(*) From Sales",
     "SELECT\n  MyCol,\n  count(*)\nFROM\n  Sales"},
    {"conditions break at AND and OR but not inside BETWEEN",
     "select a from t where x > -1 and y between 1 and 5 or z is not null",
     "SELECT\n  a\nFROM\n  t\nWHERE\n  x > -1\n  AND y BETWEEN 1 AND 5\n  OR z IS NOT NULL"},
    {"group, order, limit", "select a, b as x from t group by a, b order by 1 desc limit 10",
     "SELECT\n  a,\n  b AS x\nFROM\n  t\nGROUP BY\n  a,\n  b\nORDER BY\n  1 DESC\nLIMIT\n  10"},
    {"long subquery is broken out and nested",
     "select * from (select id, name, value from some_long_table_name where id > 10) s join u "
     "on s.id = u.id left outer join v using (id)",
     "SELECT\n  *\nFROM\n  (\n    SELECT\n      id,\n      name,\n      value\n    FROM\n      "
     "some_long_table_name\n    WHERE\n      id > 10\n  ) s\n  JOIN u ON s.id = u.id\n  LEFT "
     "OUTER JOIN v USING (id)"},
    {"short subquery stays inline", "with c as (select 1) select * from c union all select 2",
     "WITH\n  c AS (SELECT 1)\nSELECT\n  *\nFROM\n  c\nUNION ALL\nSELECT\n  2"},
    {"group of 50 characters stays on one line", "select * from t where " + k50,
     "SELECT\n  *\nFROM\n  t\nWHERE\n  " + k50},
    {"group of 51 characters is broken out", "select * from t where " + k51,
     "SELECT\n  *\nFROM\n  t\nWHERE\n  (\n    a = 1\n    AND " + std::string(39, 'b') + "\n  )"},
    {"long column list breaks at commas",
     "create table t (id integer primary key, name text not null, created_at timestamp)",
     "CREATE TABLE t (\n  id integer PRIMARY KEY,\n  name text NOT NULL,\n  created_at "
     "timestamp\n)"},
    {"string literals untouched",
     "insert into s.t (a, b) values (1, 'it''s -- not a comment'), (2, 'select  x')",
     "INSERT INTO\n  s.t (a, b)\nVALUES\n  (1, 'it''s -- not a comment'),\n  (2, 'select  x')"},
    {"comments untouched", "select a -- Keep me as IS\n, /* and me  TOO */ b from t",
     "SELECT\n  a -- Keep me as IS\n  ,\n  /* and me  TOO */ b\nFROM\n  t"},
    {"quoted names untouched", "select \"Select\", \"from\" from \"Table\"",
     "SELECT\n  \"Select\",\n  \"from\"\nFROM\n  \"Table\""},
    {"dollar quoted text untouched", "select $x$ select 'a' from $x$",
     "SELECT\n  $x$ select 'a' from $x$"},
    {"case expression stays on its line", "select case when a and b then 1 else 0 end from t",
     "SELECT\n  CASE WHEN a AND b THEN 1 ELSE 0 END\nFROM\n  t"},
    {"casts, indexes and calls keep tight spacing", "select x::int, arr[1], f(x) from t",
     "SELECT\n  x::int,\n  arr[1],\n  f(x)\nFROM\n  t"},
    {"distinct on stays on the select line", "select distinct on (a) a, b from t",
     "SELECT DISTINCT ON (a)\n  a,\n  b\nFROM\n  t"},
    {"is distinct from is no clause", "select a is distinct from b",
     "SELECT\n  a IS DISTINCT FROM b"},
    {"one line feed between statements", "select 1; select 2;", "SELECT\n  1;\nSELECT\n  2;"},
    {"update with set", "update t set a = 1, b = 2 where c = 3",
     "UPDATE\n  t\nSET\n  a = 1,\n  b = 2\nWHERE\n  c = 3"},
    {"unterminated string runs to the end", "select 'abc", "SELECT\n  'abc"},
    {"code inside a nested comment stays in the comment",
     "select a /* b /* c */ from t where */ from u",
     "SELECT\n  a /* b /* c */ from t where */\nFROM\n  u"},
    {"a line comment ends at a carriage return as at a line feed", "select a -- note\rb from t",
     "SELECT\n  a -- note\n  b\nFROM\n  t"},
    {"the same at a line feed", "select a -- note\nb from t",
     "SELECT\n  a -- note\n  b\nFROM\n  t"},
    {"E string keeps its escaped quote", "select e'it\\'s -- here' from t",
     "SELECT\n  e'it\\'s -- here'\nFROM\n  t"},
    {"blank text gives nothing", "  \n\t ", ""},
};

TEST(Format, LaysOutStatementsForDisplay) {
  // The boundary rows prove something only if k50 has exactly the limit's length, so a mismatch
  // ends the test before any row runs.
  ASSERT_EQ(k50.size(), 50u);
  for (const auto& c : kCases) {
    // Names the row in a failure message; EXPECT_EQ lets the remaining rows run after a mismatch.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format(c.sql, display_options()), c.expected);
  }
}

TEST(Format, KeepsKeywordCaseWhenAsked) {
  Options o = display_options();
  o.uppercase_keywords = false;
  // From keeps its mixed case yet still starts a new line, so the layout must recognize clauses
  // whatever their case and with upper-casing off.
  EXPECT_EQ(format("select a From t", o), "select\n  a\nFrom\n  t");
}

}  // namespace
}  // namespace platform::sqlfmt
