// The CommandComplete tag of each kind of statement, from its class, the
// shim's verb, its text and the count or rows it produced.

#include "server/session/command_tag.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using orvand::engine::StatementClass;
using orvand::server::command_tag;
using orvand::server::has_word;

// Checks the tag text that command_tag builds for a finished statement, and the whole-word search
// has_word beside it. A table row is one complete input: the loop copies its class, shim tag and
// text into a Run and passes the two counts next to it. No statement is executed, since the Run is
// filled by hand.
struct Case {
  const char* name;
  StatementClass cls;
  const char* shim_tag;
  const char* sql;
  // Empty means the engine gave no count, which differs from a count of 0: the delete row has 0
  // and expects DELETE 0.
  std::optional<std::uint64_t> engine_count;
  // Gives the number where the engine count is empty: INSERT with RETURNING has no count and 2
  // rows sent, so INSERT 0 2.
  std::uint64_t rows_sent;
  const char* tag;
};

TEST(CommandTag, EachKindOfStatement) {
  // The same shim tag CREATE TABLE becomes SELECT 5 when the text goes on with "as select", but
  // stays as it is for a column list.
  const Case kCases[] = {
      {"select counts its rows", StatementClass::Select, "", "SELECT 1", std::nullopt, 1,
       "SELECT 1"},
      {"empty select", StatementClass::Select, "", "SELECT 1 WHERE false", std::nullopt, 0,
       "SELECT 0"},
      {"insert has the oid zero", StatementClass::Insert, "", "INSERT INTO t VALUES (1)", 3, 0,
       "INSERT 0 3"},
      {"insert returning counts rows", StatementClass::Insert, "",
       "INSERT INTO t VALUES (1) RETURNING a", std::nullopt, 2, "INSERT 0 2"},
      {"update", StatementClass::Update, "", "UPDATE t SET a = 1", 7, 0, "UPDATE 7"},
      {"delete", StatementClass::Delete, "", "DELETE FROM t", 0, 0, "DELETE 0"},
      {"merge", StatementClass::Merge, "", "MERGE INTO t USING s ON true", 4, 0, "MERGE 4"},
      {"copy", StatementClass::Copy, "", "COPY t TO 'x.csv'", 10, 0, "COPY 10"},
      {"create as answers like its select", StatementClass::CreateAs, "",
       "CREATE TABLE t AS SELECT 1", 1, 0, "SELECT 1"},
      {"ddl create table as", StatementClass::Ddl, "CREATE TABLE", "create table t as select 1", 5,
       0, "SELECT 5"},
      {"ddl create table", StatementClass::Ddl, "CREATE TABLE", "CREATE TABLE t (a INT)", 0, 0,
       "CREATE TABLE"},
      {"ddl with status table", StatementClass::Ddl, "DROP TABLE", "DROP TABLE t", std::nullopt, 0,
       "DROP TABLE"},
      {"other takes the shim's tag", StatementClass::Other, "SET", "SET x = 1", std::nullopt, 0,
       "SET"},
      {"other without a tag takes the first word", StatementClass::Other, "", "  checkpoint",
       std::nullopt, 0, "CHECKPOINT"},
      {"other with no word", StatementClass::Other, "", "", std::nullopt, 0, "OK"},
      {"counted verb from the shim's tag", StatementClass::Other, "SELECT", "VALUES (1)",
       std::nullopt, 2, "SELECT 2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    orvand::engine::Run run;
    run.cls = c.cls;
    run.tag = c.shim_tag;
    run.sql = c.sql;
    EXPECT_EQ(command_tag(run, c.engine_count, c.rows_sent), c.tag);
  }
}

TEST(CommandTag, WholeWordsOnly) {
  // Case does not matter: the lower-case text matches the upper-case word.
  EXPECT_TRUE(has_word("insert into t values (1) returning a", "RETURNING"));
  EXPECT_TRUE(has_word("RETURNING", "RETURNING"));
  // An underscore belongs to the word, so neither returning_col nor x_returning has a boundary
  // there.
  EXPECT_FALSE(has_word("select returning_col from t", "RETURNING"));
  EXPECT_FALSE(has_word("select x_returning from t", "RETURNING"));
  // A parenthesis ends a word, so no space is needed after AS.
  EXPECT_TRUE(has_word("create table t as(select 1)", "AS"));
  EXPECT_FALSE(has_word("create table t (alias int)", "AS"));
  EXPECT_FALSE(has_word("", "AS"));
}

}  // namespace
