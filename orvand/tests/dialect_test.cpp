// The dialect forms rewritten on tokens: the text DuckDB receives, and the
// forms refused with advice.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sql/dialect.hpp"
#include "sql/tokenizer.hpp"

namespace orvand::sql {
namespace {

// Runs the two steps under test, tokenizing and then rewriting, and passes on the error of
// whichever fails first. The rewriter returns an optional text inside its result: an empty
// optional means there was nothing to rewrite, and the statement then comes back as it was given.
// A caller therefore can't tell an untouched statement from one rewritten to the same text.
std::expected<std::string, SqlError> spell(const std::string& text) {
  auto tokens = tokenize(text);
  if (!tokens) return std::unexpected(tokens.error());
  auto out = rewrite_dialect(text, *tokens);
  if (!out) return std::unexpected(out.error());
  return out->value_or(text);
}

// The output is compared character by character, blanks included. Cutting "TOP 2" out of "SELECT
// TOP 2 *" leaves the blanks of both sides, hence the double space in "SELECT  * FROM sales LIMIT
// 2". Where both texts are equal, the case shows that the statement is left alone.
struct Case {
  const char* name;
  std::string in;
  std::string out;
};

// FROM LAST is spelled by reading the window backwards: each sort key flips its direction and its
// NULLS placement, and the frame is mirrored, so "2 PRECEDING AND 1 FOLLOWING" becomes "1
// PRECEDING AND 2 FOLLOWING". GROUP BY DISTINCT is multiplied out and deduplicated: ROLLUP(a, b)
// has three sets and ROLLUP(a) two, and their six combinations leave (a, b), (a) and (). A
// rewritten call in the select list gets its old spelling as an alias, which keeps the column
// name, unless it has an alias already; in HAVING none is added.
const Case kRewrites[] = {
    {"plain statement untouched", "SELECT 1", "SELECT 1"},
    {"top", "SELECT TOP 2 * FROM sales", "SELECT  * FROM sales LIMIT 2"},
    {"top after distinct", "SELECT DISTINCT TOP 2 region FROM sales ORDER BY region",
     "SELECT DISTINCT  region FROM sales ORDER BY region LIMIT 2"},
    {"top in parentheses", "select top (1 + 1) x from t", "select  x from t LIMIT (1 + 1)"},
    {"top in a subquery", "SELECT * FROM (SELECT TOP 3 x FROM t ORDER BY x DESC) s WHERE x > 1",
     "SELECT * FROM (SELECT  x FROM t ORDER BY x DESC LIMIT 3) s WHERE x > 1"},
    {"top before a set operator", "SELECT TOP 1 x FROM t UNION ALL SELECT y FROM u",
     "(SELECT  x FROM t LIMIT 1) UNION ALL SELECT y FROM u"},
    {"top after a set operator keeps the outer ORDER BY",
     "SELECT x FROM t UNION SELECT TOP 1 y FROM u ORDER BY 1",
     "SELECT x FROM t UNION (SELECT  y FROM u LIMIT 1) ORDER BY 1"},
    {"a column named top", "SELECT top, top + 1 FROM t", "SELECT top, top + 1 FROM t"},
    {"count distinct star", "SELECT COUNT(*), COUNT(DISTINCT *) FROM sales",
     "SELECT COUNT(*), count(DISTINCT sales) AS \"COUNT(DISTINCT *)\" FROM sales"},
    {"count distinct star with an alias and a qualified name",
     "SELECT count(distinct *) AS n FROM scratch.public.sales s WHERE s.x > 0",
     "SELECT count(distinct s) AS n FROM scratch.public.sales s WHERE s.x > 0"},
    {"count distinct star over a join",
     "SELECT COUNT(DISTINCT *) FROM a JOIN b AS bb ON a.k = bb.k, c",
     "SELECT count(DISTINCT row(a, bb, c)) AS \"COUNT(DISTINCT *)\" FROM a JOIN b AS bb ON a.k = "
     "bb.k, c"},
    {"count distinct star in HAVING", "SELECT g FROM t GROUP BY g HAVING COUNT(DISTINCT *) > 1",
     "SELECT g FROM t GROUP BY g HAVING COUNT(DISTINCT t) > 1"},
    {"modified rank", "SELECT x, modified_rank() OVER (ORDER BY x) FROM t",
     "SELECT x, count(*) OVER (ORDER BY x RANGE BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) AS "
     "\"modified_rank() OVER (ORDER BY x)\" FROM t"},
    {"modified rank drops a frame and keeps the partition",
     "SELECT modified_rank() OVER (PARTITION BY g ORDER BY x ROWS 1 PRECEDING) AS r FROM t",
     "SELECT count(*) OVER (PARTITION BY g ORDER BY x RANGE BETWEEN UNBOUNDED PRECEDING AND "
     "CURRENT ROW) AS r FROM t"},
    {"modified rank over a named window",
     "SELECT modified_rank() OVER w FROM t WINDOW w AS (ORDER BY x DESC)",
     "SELECT count(*) OVER (ORDER BY x DESC RANGE BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) "
     "AS \"modified_rank() OVER w\" FROM t WINDOW w AS (ORDER BY x DESC)"},
    {"nth_value from first", "SELECT nth_value(x, 2) FROM FIRST OVER (ORDER BY x) FROM t",
     "SELECT nth_value(x, 2)  OVER (ORDER BY x) FROM t"},
    {"nth_value from last, default frame",
     "SELECT nth_value(x, 2) FROM LAST OVER (PARTITION BY g ORDER BY x, y DESC NULLS FIRST) FROM t",
     "SELECT nth_value(x, 2)  OVER (PARTITION BY g ORDER BY x DESC NULLS FIRST, y ASC NULLS LAST "
     "RANGE BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING) FROM t"},
    {"nth_value from last, explicit frame",
     "SELECT nth_value(x, 1) FROM LAST OVER (ORDER BY x ROWS BETWEEN 2 PRECEDING AND 1 FOLLOWING "
     "EXCLUDE CURRENT ROW) FROM t",
     "SELECT nth_value(x, 1)  OVER (ORDER BY x DESC NULLS FIRST ROWS BETWEEN 1 PRECEDING AND 2 "
     "FOLLOWING EXCLUDE CURRENT ROW) FROM t"},
    {"last_value ignore nulls after the call",
     "SELECT last_value(x) IGNORE NULLS OVER (ORDER BY y) FROM t",
     "SELECT last_value(x IGNORE NULLS)  OVER (ORDER BY y) FROM t"},
    {"last_value respect nulls after the call",
     "SELECT last_value(x) RESPECT NULLS OVER (ORDER BY y) FROM t",
     "SELECT last_value(x)  OVER (ORDER BY y) FROM t"},
    {"last_value ignore nulls inside", "SELECT last_value(x IGNORE NULLS) OVER () FROM t",
     "SELECT last_value(x IGNORE NULLS) OVER () FROM t"},
    {"group by distinct",
     "SELECT a, b, count(*) FROM t GROUP BY DISTINCT ROLLUP(a, b), ROLLUP(a) ORDER BY 1",
     "SELECT a, b, count(*) FROM t GROUP BY GROUPING SETS ((a, b), (a), ()) ORDER BY 1"},
    {"group by distinct of grouping sets",
     "SELECT a FROM t GROUP BY DISTINCT GROUPING SETS ((a, b), (B, A), a, (a), ()) HAVING 1 = 1",
     "SELECT a FROM t GROUP BY GROUPING SETS ((a, b), (a), ()) HAVING 1 = 1"},
    {"group by distinct of a cube", "SELECT 1 FROM t GROUP BY DISTINCT CUBE(a, (b, c)), a",
     "SELECT 1 FROM t GROUP BY GROUPING SETS ((a, b, c), (a))"},
    {"literals and comments untouched", "SELECT 'SELECT TOP 1' /* COUNT(DISTINCT *) */ FROM t",
     "SELECT 'SELECT TOP 1' /* COUNT(DISTINCT *) */ FROM t"},
};

// Checks each rewrite against its exact text.
TEST(Dialect, SpellsTheFormsForTheEngine) {
  for (const auto& c : kRewrites) {
    SCOPED_TRACE(c.name);
    auto out = spell(c.in);
    // Has to be fatal, since the next line reads the value, which doesn't exist when the statement
    // was refused. A refusal therefore ends the loop, whereas a wrong text only marks its case and
    // lets the others run.
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, c.out);
  }
}

// The state must match exactly but the message only at its start, so the advice that follows can
// be reworded without touching these cases. Any wording inside the given start is fixed.
struct Refusal {
  const char* name;
  std::string in;
  const char* sqlstate;
  std::string message_start;
};

// The cases cover a form used on the wrong function, in the wrong place or with the wrong
// arguments, as well as forms that are not supported at all. The last one tests the size limit: a
// CUBE of 13 columns has 2^13 = 8192 distinct sets, more than the 4096 allowed, while 12 columns
// would give exactly 4096.
const Refusal kRefusals[] = {
    {"on conflict", "INSERT INTO kv VALUES (1, 2) ON CONFLICT (k) DO UPDATE SET v = 2", "42601",
     "ON CONFLICT is not supported: run an UPDATE of the existing rows and an INSERT"},
    {"on conflict do nothing", "insert into kv values (1) on conflict do nothing", "42601",
     "ON CONFLICT is not supported"},
    {"on duplicate key", "INSERT INTO kv VALUES (1) ON DUPLICATE KEY UPDATE v = 2", "42601",
     "ON DUPLICATE KEY is not supported"},
    {"insert or replace", "INSERT OR REPLACE INTO kv VALUES (1, 2)", "42601",
     "INSERT OR REPLACE is not supported"},
    {"ignore nulls on lag", "SELECT lag(x) IGNORE NULLS OVER (ORDER BY y) FROM t", "42P20",
     "IGNORE NULLS is supported only on last_value(), not on lag()"},
    {"ignore nulls inside first_value", "SELECT first_value(x IGNORE NULLS) OVER () FROM t",
     "42P20", "IGNORE NULLS is supported only on last_value(), not on first_value()"},
    {"respect nulls on nth_value", "SELECT nth_value(x, 2) FROM FIRST RESPECT NULLS OVER () FROM t",
     "42P20", "RESPECT NULLS is supported only on last_value(), not on nth_value()"},
    {"order by in a window function's arguments",
     "SELECT lead(x ORDER BY y) OVER (ORDER BY z) FROM t", "42P20",
     "lead() takes no ORDER BY in its argument list"},
    {"distinct in a window function's arguments", "SELECT rank(DISTINCT x) OVER () FROM t", "42P20",
     "DISTINCT is not allowed in the argument list of rank()"},
    {"modified_rank without OVER", "SELECT modified_rank() FROM t", "42809",
     "window function modified_rank requires an OVER clause"},
    {"modified_rank with an argument", "SELECT modified_rank(x) OVER () FROM t", "42883",
     "modified_rank() takes no arguments"},
    {"from last on another function", "SELECT first_value(x) FROM LAST OVER () FROM t", "42P20",
     "FROM LAST is supported only on nth_value()"},
    {"top with limit", "SELECT TOP 2 * FROM t LIMIT 3", "42601",
     "TOP n and LIMIT cannot both limit one SELECT"},
    {"top percent", "SELECT TOP 10 PERCENT * FROM t", "42601", "TOP n PERCENT is not supported"},
    {"count distinct star without FROM", "SELECT COUNT(DISTINCT *)", "42601",
     "COUNT(DISTINCT *) counts the distinct rows of the FROM clause"},
    {"count distinct star over an unnamed subquery", "SELECT COUNT(DISTINCT *) FROM (SELECT 1)",
     "42601", "COUNT(DISTINCT *) needs an alias on the subquery"},
    {"a cube too large", "SELECT 1 FROM t GROUP BY DISTINCT CUBE(a,b,c,d,e,f,g,h,i,j,k,l,m)",
     "54000", "GROUP BY DISTINCT expands to more than 4096 grouping sets"},
};

// Checks that each statement is refused with its state and the start of its advice.
TEST(Dialect, RefusesWithAdvice) {
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.name);
    auto out = spell(c.in);
    // The rewritten text is read only when this check fails, which is just when there is one.
    // Being fatal, the check also protects the reads of the error below.
    ASSERT_FALSE(out) << *out;
    EXPECT_EQ(out.error().sqlstate, c.sqlstate);
    // Taking the substring never throws on a message shorter than the expected start; the two
    // simply compare unequal, and the full message is printed.
    EXPECT_EQ(out.error().message.substr(0, c.message_start.size()), c.message_start)
        << out.error().message;
  }
}

// Forty ROLLUPs of four sets each multiply to 4^40 combinations, but each set is a prefix of (a,
// b, c), and joining two prefixes gives the longer one, so only four distinct sets ever exist. The
// limit must therefore count distinct sets, with repeats dropped while the list is being
// multiplied out. Deduplicating only at the end would exhaust memory or refuse this statement.
TEST(Dialect, GroupingSetsStayBoundedWhateverTheList) {
  std::string sql = "SELECT 1 FROM t GROUP BY DISTINCT ";
  for (int i = 0; i < 40; ++i) sql += (i ? ", " : "") + std::string("ROLLUP(a, b, c)");
  auto out = spell(sql);
  ASSERT_TRUE(out) << out.error().message;  // the sets repeat: four remain
  EXPECT_EQ(*out, "SELECT 1 FROM t GROUP BY GROUPING SETS ((a, b, c), (a, b), (a), ())");
}

// Cuts each statement after every character, from the empty text to the whole, so the input can
// end inside a word, a literal, a comment or an open parenthesis. The results are ignored, because
// a prefix may be valid or not; the test passes if every call returns.
TEST(Dialect, EveryPrefixOfEveryCaseIsReadWithoutHarm) {
  for (const auto& c : kRewrites) {
    for (std::size_t n = 0; n <= c.in.size(); ++n) (void)spell(c.in.substr(0, n));
  }
  for (const auto& c : kRefusals) {
    for (std::size_t n = 0; n <= c.in.size(); ++n) (void)spell(c.in.substr(0, n));
  }
}

// Words of the forms in random order (a fixed seed): malformed statements
// get an answer or an error, never a read past the tokens.
TEST(Dialect, TokenSoupIsReadWithoutHarm) {
  // Besides the words of the rewritten forms, the list has names, a number and neighbouring
  // clauses such as JOIN, UNION and LIMIT, so that a form can be cut short or followed by
  // something that doesn't belong there.
  const char* words[] = {
      "SELECT",     "TOP",   "2",      "(",       ")",       "COUNT",     "DISTINCT",
      "*",          "OVER",  "FROM",   "FIRST",   "LAST",    "nth_value", "modified_rank",
      "last_value", "GROUP", "BY",     "ROLLUP",  "CUBE",    "GROUPING",  "SETS",
      ",",          "ROWS",  "RANGE",  "BETWEEN", "AND",     "PRECEDING", "FOLLOWING",
      "CURRENT",    "ROW",   "IGNORE", "NULLS",   "WINDOW",  "w",         "AS",
      "x",          "UNION", "LIMIT",  "ORDER",   "EXCLUDE", "INSERT",    "ON",
      "CONFLICT",   "JOIN",  "t"};
  // With a constant start, each run produces the same 20000 statements, so a failure can be
  // repeated. Changing the seed, the word list or the order of the calls to next() changes them
  // all.
  std::uint32_t seed = 12345;
  // A linear congruential generator that relies on unsigned arithmetic wrapping at 2^32. It
  // captures the seed by reference, so each call moves the sequence on.
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (int n = 0; n < 20000; ++n) {
    std::string sql;
    // Gives 1 to 24 words, so a statement is never empty.
    const std::size_t length = 1 + next() % 24;
    for (std::size_t k = 0; k < length; ++k) {
      // The shift drops the low eight bits, which in a generator of this kind repeat after at most
      // 256 calls and would make the choice of words less varied.
      sql += words[(next() >> 8) % std::size(words)];
      // The blank keeps neighbours apart; without it TOP and 2 would run together into one name.
      sql += ' ';
    }
    (void)spell(sql);
  }
}

}  // namespace
}  // namespace orvand::sql
