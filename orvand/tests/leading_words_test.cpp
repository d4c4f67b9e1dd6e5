/*
 * Runs three readers of SQL text over tables of examples. leading_words returns the first words in
 * upper case, transaction_control sorts a text into Begin, Commit, Rollback or None, and
 * writes_nothing answers whether a text surely reaches no catalog. The tests share no state, and a
 * failing row prints its text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/leading_words.hpp"
#include "sql/transaction_control.hpp"
#include "sql/writes_nothing.hpp"

namespace orvand::sql {
namespace {

struct WordsCase {
  std::string text;
  std::vector<std::string> words;
};

// Spaces and comments, nested ones too, are skipped, and the first thing that is not a word ends
// the list: "E'text' x" gives E and never reaches x. The row with a NUL needs its length of 3, or
// the string would end after the a.
const WordsCase kWords[] = {
    {"  begin -- note\n transaction;", {"BEGIN", "TRANSACTION"}},
    {"/* a /* nested */ one */ commit", {"COMMIT"}},
    {"/* never closed commit", {}},
    {"select$1 from t", {"SELECT"}},
    {"E'text' x", {"E"}},
    {"U&\"name\"", {"U"}},
    {"x1_y 2", {"X1_Y"}},
    {"1abc", {}},
    {"insert into t values (1)", {"INSERT", "INTO", "T", "VALUES"}},
    {std::string("a\0b", 3), {"A"}},
};

TEST(LeadingWords, ReadTheFirstKeywords) {
  for (const auto& c : kWords) EXPECT_EQ(leading_words(c.text, 4), c.words) << c.text;
}

TEST(LeadingWords, StopAtTheLimit) {
  EXPECT_EQ(leading_words("a b c", 2), (std::vector<std::string>{"A", "B"}));
}

struct ControlCase {
  const char* text;
  Control control;
};

// The first word does not always decide: START counts only with TRANSACTION after it, and ROLLBACK
// TO s is None because going back to a savepoint leaves the transaction open.
const ControlCase kControls[] = {
    {"BEGIN", Control::Begin},       {"start transaction read only", Control::Begin},
    {"START", Control::None},        {"end", Control::Commit},
    {"COMMIT", Control::Commit},     {"abort", Control::Rollback},
    {"ROLLBACK", Control::Rollback}, {"ROLLBACK TO s", Control::None},
    {"SELECT 1", Control::None},     {"", Control::None},
};

TEST(TransactionControl, ReadFromTheFirstKeywords) {
  for (const auto& c : kControls) EXPECT_EQ(transaction_control(c.text), c.control) << c.text;
}

struct WritesCase {
  const char* text;
  bool writes_nothing;
};

// True is a promise, so doubt gives false. A parenthesis after a word may be a call, which is why
// even CAST(1 AS INTEGER) is refused, while one after WHERE, AND, NOT, IN, THEN or ELSE is
// accepted.
const WritesCase kWrites[] = {
    {"SELECT 1", true},
    {"  select 1 ; ", true},
    {"SELECT 'a' AS \"x\", 2 * 3, NULL, $1::INTEGER -- note", true},
    {"VALUES (1, 'b'), (2, NULL)", true},
    {"SELECT (1 + 2) * 3 WHERE (1 = 1) AND NOT (2 IN (3, 4))", true},
    {"SELECT CASE WHEN (1 = 1) THEN (2) ELSE (3) END", true},
    {"SELECT CAST(1 AS INTEGER)", false},
    {"SELECT nextval('s')", false},
    {"SELECT \"nextval\" ('s')", false},
    {"SELECT m (1)", false},
    {"SELECT * FROM t", false},
    {"SELECT 1 UNION ALL SELECT a FROM v", false},
    {"SELECT 1 INTO t", false},
    {"SELECT (SELECT count(*) FROM t)", false},
    {"VALUES (nextval('s'))", false},
    {"SELECT 1; DELETE FROM t", false},
    {"WITH x AS (SELECT 1) SELECT 1", false},
    {"TABLE t", false},
    {"FROM t SELECT 1", false},
    {"INSERT INTO t VALUES (1)", false},
    {"SELECT 'unclosed", false},
    {"", false},
};

TEST(WritesNothing, OnlyTextsThatReachNoCatalog) {
  for (const auto& c : kWrites) EXPECT_EQ(writes_nothing(c.text), c.writes_nothing) << c.text;
}

TEST(WritesNothing, LongTextsAreLeftToTheEngine) {
  // One number of 5000 digits would pass if it were short, as SELECT 1 does, so only the length
  // can make this false.
  EXPECT_FALSE(writes_nothing("SELECT " + std::string(5000, '1')));
}

}  // namespace
}  // namespace orvand::sql
