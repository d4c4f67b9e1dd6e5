// Read-only means read-only: a database attached read-only is written by no
// statement of that session, however the write is wrapped (EXPLAIN ANALYZE,
// a column's comment, a sequence function, a second writable alias, a
// checkpoint), and nothing of such a try persists. A read-only session
// (SET default_transaction_read_only = on) changes no database at all, by
// any statement or protocol, and reads as before.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/orvand_process.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace orvand::testing;

// The SQLSTATE of one simple query's answer ("" for success), and its rows.
struct Answer {
  std::string sqlstate;
  std::vector<std::string> first_cells;
};

Answer answer_of(const std::vector<Message>& messages) {
  Answer a;
  for (const auto& m : messages) {
    if (m.tag == 'E') a.sqlstate = error_field(m.body, 'C');
    if (m.tag == 'D') a.first_cells.push_back(data_row_cells(m.body)[0].value_or("NULL"));
  }
  return a;
}

Answer ask(RawClient& c, const std::string& sql) {
  c.query(sql);
  return answer_of(c.read_until_ready());
}

// The same through Parse/Bind/Describe/Execute/Sync, rows in text.
Answer ask_extended(RawClient& c, const std::string& sql) {
  c.extended(sql, {0});
  return answer_of(c.read_until_ready());
}

class ReadOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("orvand-read-only");
    dir_ = temp_->path();
    file_ = (dir_ / "d.orvan").string();
    RawClient maker(engine_->port());
    maker.startup({{"user", "u"}});
    ASSERT_EQ(ask(maker, "CREATE DATABASE \"" + file_ + "\"").sqlstate, "");
    ASSERT_EQ(ask(maker, "ATTACH DATABASE \"" + file_ + "\" AS \"d\"").sqlstate, "");
    ASSERT_EQ(ask(maker, "SET search_path TO \"d\", public").sqlstate, "");
    ASSERT_EQ(ask(maker, "CREATE TABLE t (x INTEGER, y INTEGER)").sqlstate, "");
    ASSERT_EQ(ask(maker, "CREATE SEQUENCE seq").sqlstate, "");
    ASSERT_EQ(ask(maker, "DETACH DATABASE \"d\"").sqlstate, "");
  }
  void TearDown() override { temp_.reset(); }

  static void SetUpTestSuite() { engine_ = std::make_unique<OrvandProcess>(); }
  static void TearDownTestSuite() { engine_.reset(); }

  inline static std::unique_ptr<OrvandProcess> engine_;
  std::optional<test_support::TempDir> temp_;
  std::filesystem::path dir_;
  std::string file_;
};

TEST_F(ReadOnly, NoWrapperWritesAReadOnlyDatabase) {
  RawClient c(engine_->port());
  c.startup({{"user", "u"}});
  ASSERT_EQ(ask(c, "ATTACH DATABASE \"" + file_ + "\" AS \"ro\" (READ_ONLY)").sqlstate, "");
  const std::vector<std::string> kWrites = {
      "EXPLAIN ANALYZE INSERT INTO ro.public.t VALUES (1, 1)",
      "EXPLAIN ANALYZE UPDATE ro.public.t SET x = 2",
      "EXPLAIN ANALYZE DELETE FROM ro.public.t",
      "EXPLAIN ANALYZE CREATE TABLE ro.public.t2 AS SELECT 1 AS a",
      "EXPLAIN (ANALYZE) INSERT INTO ro.public.t VALUES (1, 1)",
      "COMMENT ON COLUMN ro.public.t.x IS 'changed'",
      "COMMENT ON TABLE ro.public.t IS 'changed'",
      "SELECT nextval('ro.public.seq')",
      "SELECT setval('ro.public.seq', 40)",
      "SELECT nextval('ro' || '.public.seq')",
      "CHECKPOINT ro",
  };
  for (const auto& sql : kWrites) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(ask(c, sql).sqlstate, "25006");
  }
  // Unqualified names through the search path.
  ASSERT_EQ(ask(c, "SET search_path TO \"ro\", public").sqlstate, "");
  for (const std::string sql :
       {"SELECT nextval('seq')", "EXPLAIN ANALYZE INSERT INTO t VALUES (1, 1)", "CHECKPOINT"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(ask(c, sql).sqlstate, "25006");
  }
  // A second alias of the same file is read-only too, while the first is.
  ASSERT_EQ(ask(c, "ATTACH DATABASE \"" + file_ + "\" AS \"rw\"").sqlstate, "");
  for (const std::string sql :
       {"INSERT INTO rw.public.t VALUES (1, 1)", "SELECT nextval('rw.public.seq')",
        "CREATE TABLE rw.public.t3 (a INTEGER)", "DROP TABLE rw.public.t"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(ask(c, sql).sqlstate, "25006");
  }
  // Reads stay served; statements the engine server runs itself cannot hide
  // behind EXPLAIN ANALYZE.
  EXPECT_EQ(ask(c, "SELECT count(*) FROM ro.public.t").sqlstate, "");
  EXPECT_EQ(ask(c, "EXPLAIN ANALYZE SELECT count(*) FROM ro.public.t").sqlstate, "");
  EXPECT_EQ(ask(c, "EXPLAIN ANALYZE ATTACH DATABASE \"" + file_ + "\" AS \"x\"").sqlstate, "42601");
  ASSERT_EQ(ask(c, "RESET schema_search_path").sqlstate, "");
  ASSERT_EQ(ask(c, "DETACH DATABASE \"ro\"").sqlstate, "");
  // With the read-only alias gone, the other one writes again.
  EXPECT_EQ(ask(c, "CREATE TABLE rw.public.t4 (a INTEGER)").sqlstate, "");
  ASSERT_EQ(ask(c, "DROP TABLE rw.public.t4").sqlstate, "");
  ASSERT_EQ(ask(c, "DETACH DATABASE \"rw\"").sqlstate, "");

  // Nothing of the tries persisted.
  RawClient check(engine_->port());
  check.startup({{"user", "u"}});
  ASSERT_EQ(ask(check, "ATTACH DATABASE \"" + file_ + "\" AS \"d\"").sqlstate, "");
  ASSERT_EQ(ask(check, "SET search_path TO \"d\", public").sqlstate, "");
  EXPECT_EQ(ask(check, "SELECT count(*) FROM t").first_cells, std::vector<std::string>{"0"});
  EXPECT_EQ(ask(check, "SELECT count(*) FROM t2").sqlstate, "42P01");
  EXPECT_EQ(ask(check, "SELECT nextval('seq')").first_cells, std::vector<std::string>{"1"});
}

TEST_F(ReadOnly, ReadOnlySessionChangesNoDatabase) {
  RawClient c(engine_->port());
  c.startup({{"user", "u"}});
  ASSERT_EQ(ask(c, "ATTACH DATABASE \"" + file_ + "\" AS \"d\"").sqlstate, "");
  ASSERT_EQ(ask(c, "SET search_path TO \"d\", public").sqlstate, "");
  ASSERT_EQ(ask(c, "CREATE MACRO bump() AS nextval('seq')").sqlstate, "");
  ASSERT_EQ(ask(c, "SET default_transaction_read_only = on").sqlstate, "");
  EXPECT_EQ(ask(c, "SHOW default_transaction_read_only").first_cells,
            std::vector<std::string>{"on"});
  const std::vector<std::string> kWrites = {
      "SELECT nextval('seq')",
      "SELECT NEXTVAL('public.seq')",
      "select \"nextval\"('seq') AS v",
      "SELECT x FROM (SELECT nextval('seq') AS x) s",
      "SELECT bump()",
      "WITH s AS (SELECT 1) SELECT nextval('seq') FROM s",
      "COPY (SELECT nextval('seq')) TO '" + (dir_ / "x.csv").string() + "' WITH (format => 'csv')",
      "INSERT INTO t VALUES (1, 1)",
      "WITH s AS (SELECT 1 AS a) INSERT INTO t SELECT a, a FROM s",
      "UPDATE t SET x = 2",
      "DELETE FROM t",
      "CREATE TABLE t2 (a INTEGER)",
      "CREATE TEMP TABLE t3 (a INTEGER)",
      "CREATE SEQUENCE s2",
      "DROP TABLE t",
      "ALTER TABLE t ADD COLUMN z INTEGER",
      "TRUNCATE t",
      "CHECKPOINT",
      "EXPLAIN ANALYZE INSERT INTO t VALUES (1, 1)",
      "CREATE DATABASE \"" + (dir_ / "new.orvan").string() + "\"",
  };
  for (const auto& sql : kWrites) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(ask(c, sql).sqlstate, "25006");
    EXPECT_EQ(ask_extended(c, sql).sqlstate, "25006");
  }
  // A first word that begins no statement is a syntax error, as without the pin.
  for (const std::string sql : {"SELECT_x 1", "selct 1", "FOO BAR"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(ask(c, sql).sqlstate, "42601");
    EXPECT_EQ(ask_extended(c, sql).sqlstate, "42601");
  }
  // Inside a block as well; the block goes on to its end.
  ASSERT_EQ(ask(c, "BEGIN").sqlstate, "");
  EXPECT_EQ(ask(c, "SELECT nextval('seq')").sqlstate, "25006");
  ASSERT_EQ(ask(c, "ROLLBACK").sqlstate, "");
  ASSERT_EQ(ask(c, "BEGIN").sqlstate, "");
  EXPECT_EQ(ask(c, "SELECT count(*) FROM t").first_cells, std::vector<std::string>{"0"});
  EXPECT_EQ(ask(c, "SELECT 'nextval' AS nextval, nextval FROM (SELECT 1 AS nextval)").sqlstate, "");
  EXPECT_EQ(ask(c, "SET default_transaction_read_only = off").sqlstate, "25001");
  ASSERT_EQ(ask(c, "COMMIT").sqlstate, "");
  // Reads, and names or literals that only look like the functions.
  for (const std::string sql :
       {"SELECT count(*) FROM t", "SELECT 'nextval(''seq'')' AS nextval",
        "SELECT currval FROM (SELECT 1 AS currval)", "EXPLAIN SELECT count(*) FROM t",
        "EXPLAIN ANALYZE SELECT count(*) FROM t", "SHOW TABLES", "DESCRIBE t"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(ask(c, sql).sqlstate, "");
    EXPECT_EQ(ask_extended(c, sql).sqlstate, "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x.csv"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "new.orvan"));
  // Writable again once turned off.
  ASSERT_EQ(ask(c, "SET default_transaction_read_only = off").sqlstate, "");
  EXPECT_EQ(ask(c, "SELECT nextval('seq')").first_cells, std::vector<std::string>{"1"});
  ASSERT_EQ(ask(c, "DROP MACRO bump").sqlstate, "");
  ASSERT_EQ(ask(c, "DETACH DATABASE \"d\"").sqlstate, "");
}

}  // namespace
