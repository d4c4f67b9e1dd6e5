// A query sent again runs from its kept plan, and answers as a fresh plan
// would: after another session changes its table, after the session's own
// search path moves, and when it reads a file through a view.

#include "server/session/plan_cache.hpp"
#include "server/session/result_columns.hpp"

#include <duckdb.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/orvand_process.hpp"
#include "support/raw_client.hpp"

namespace {

using orvand::server::session::KeptPlan;
using orvand::server::session::PlanCache;

TEST(PlanCache, KeepsOnlyTextsWithoutLiteralsOrParameters) {
  struct Case {
    std::string sql;
    bool kept;
  };
  const Case cases[] = {
      {"SELECT 1", true},
      {"SELECT * FROM t WHERE x > 3 ORDER BY \"Name\"", true},
      {"SELECT * FROM 'f.csv'", false},
      {"SELECT * FROM read_parquet(E'f\\'.parquet')", false},
      {"SELECT $$text$$", false},
      {"SELECT * FROM t WHERE x = $1", false},
      {"SELECT * FROM t WHERE x = ?", false},
      {"", false},
      {"SELECT " + std::string(PlanCache::kMostText, '1'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(PlanCache::keeps_text(c.sql), c.kept) << c.sql;
}

TEST(PlanCache, KeepsPlansThatReadOnlyTables) {
  const std::string table_scan = R"([{"name": "PROJECTION", "children": [
      {"name": "SEQ_SCAN ", "children": [], "extra_info": {"Table": "t"}}]}])";
  EXPECT_EQ(PlanCache::explain_steps(table_scan),
            (std::vector<std::string>{"PROJECTION", "SEQ_SCAN"}));
  EXPECT_TRUE(PlanCache::kept_steps(PlanCache::explain_steps(table_scan)));
  // A table function may read what the catalog does not see change.
  for (const std::string step : {"READ_CSV_AUTO", "RANGE", "DUCKDB_TABLES", "READ_PARQUET"}) {
    EXPECT_FALSE(PlanCache::kept_steps({"PROJECTION", step})) << step;
  }
  EXPECT_FALSE(PlanCache::kept_steps({}));
}

TEST(PlanCache, DropsPlansOfAnOlderGenerationAndTheLeastRecentlyUsed) {
  PlanCache cache;
  auto plan_at = [](std::uint64_t generation) {
    auto p = std::make_shared<KeptPlan>();
    p->generation = generation;
    return p;
  };
  EXPECT_FALSE(cache.seen_again("SELECT 1"));
  EXPECT_TRUE(cache.seen_again("SELECT 1"));
  cache.keep("SELECT 1", plan_at(4));
  EXPECT_NE(cache.find("SELECT 1", 4), nullptr);
  EXPECT_EQ(cache.find("SELECT 1", 5), nullptr);
  EXPECT_EQ(cache.size(), 0u);

  for (std::size_t i = 0; i < PlanCache::kCapacity; ++i)
    cache.keep("SELECT " + std::to_string(i), plan_at(1));
  ASSERT_NE(cache.find("SELECT 0", 1), nullptr);  // now the most recently used
  cache.keep("SELECT new", plan_at(1));
  EXPECT_EQ(cache.size(), PlanCache::kCapacity);
  EXPECT_NE(cache.find("SELECT 0", 1), nullptr);
  EXPECT_EQ(cache.find("SELECT 1", 1), nullptr);
  EXPECT_NE(cache.find("SELECT new", 1), nullptr);
}

// The engine plans a statement anew when its table changed; the columns it
// then gives are told from those the kept plan described.
TEST(ResultColumns, TellARebuiltResultFromThePreparedOnes) {
  duckdb_database db = nullptr;
  duckdb_connection conn = nullptr;
  ASSERT_EQ(duckdb_open(nullptr, &db), DuckDBSuccess);
  ASSERT_EQ(duckdb_connect(db, &conn), DuckDBSuccess);
  auto run = [&](const char* sql) {
    duckdb_result r;
    EXPECT_EQ(duckdb_query(conn, sql, &r), DuckDBSuccess) << sql;
    duckdb_destroy_result(&r);
  };
  run("CREATE TABLE t AS SELECT 1 AS x");
  duckdb_prepared_statement stmt = nullptr;
  ASSERT_EQ(duckdb_prepare(conn, "SELECT * FROM t", &stmt), DuckDBSuccess);
  orvand::engine::PreparedOwner owner(stmt);
  const auto columns = orvand::server::session::prepared_columns(stmt);
  ASSERT_EQ(columns.size(), 1u);
  EXPECT_EQ(columns[0].name, "x");

  auto columns_kept = [&] {
    duckdb_result r;
    EXPECT_EQ(duckdb_execute_prepared(stmt, &r), DuckDBSuccess);
    const bool same = orvand::server::session::same_columns(&r, columns);
    duckdb_destroy_result(&r);
    return same;
  };
  EXPECT_TRUE(columns_kept());
  run("ALTER TABLE t ADD COLUMN y INTEGER");
  EXPECT_FALSE(columns_kept());
  run("ALTER TABLE t DROP COLUMN y");
  EXPECT_TRUE(columns_kept());
  run("ALTER TABLE t ALTER x TYPE VARCHAR");
  EXPECT_FALSE(columns_kept());
  run("ALTER TABLE t ALTER x TYPE INTEGER");
  run("ALTER TABLE t RENAME x TO z");
  EXPECT_FALSE(columns_kept());

  owner = orvand::engine::PreparedOwner();
  duckdb_disconnect(&conn);
  duckdb_close(&db);
}

using namespace orvand::testing;

struct Answer {
  std::string sqlstate;
  std::string message;
  std::string tags;
  std::vector<std::string> columns;
  std::vector<std::uint32_t> oids;
  std::vector<std::string> rows;  // the cells of each row joined by commas
};

Answer answer_of(const std::vector<Message>& messages) {
  Answer a;
  for (const auto& m : messages) {
    if (m.tag == 'E') {
      a.sqlstate = error_field(m.body, 'C');
      a.message = error_field(m.body, 'M');
    }
    if (m.tag == 'T') {
      for (const auto& f : row_description(m.body)) {
        a.columns.push_back(f.name);
        a.oids.push_back(f.oid);
      }
    }
    if (m.tag == 'D') {
      std::string row;
      for (const auto& cell : data_row_cells(m.body)) {
        if (!row.empty()) row += ",";
        row += cell.value_or("NULL");
      }
      a.rows.push_back(row);
    }
  }
  return a;
}

Answer ask(RawClient& c, const std::string& sql) {
  c.query(sql);
  return answer_of(c.read_until_ready());
}

// As the system's client sends a query: Parse, Bind, Describe, Execute, Sync.
Answer ask_extended(RawClient& c, const std::string& sql) {
  c.extended(sql, {0});
  const auto ms = c.read_until_ready();
  Answer a = answer_of(ms);
  a.tags = tags(ms);
  return a;
}

class KeptPlans : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine_ = std::make_unique<OrvandProcess>(); }
  static void TearDownTestSuite() { engine_.reset(); }

  void SetUp() override { temp_.emplace("orvand-kept-plans"); }
  void TearDown() override { temp_.reset(); }

  // A session on the shared database file `name` of this test.
  std::unique_ptr<RawClient> session_on(const std::string& name) {
    auto c = std::make_unique<RawClient>(engine_->port());
    c->startup({{"user", "u"}});
    const std::string file = (temp_->path() / (name + ".orvan")).string();
    if (!std::filesystem::exists(file)) {
      EXPECT_EQ(ask(*c, "CREATE DATABASE \"" + file + "\"").sqlstate, "");
    }
    EXPECT_EQ(ask(*c, "ATTACH DATABASE \"" + file + "\" AS \"" + name + "\"").sqlstate, "");
    EXPECT_EQ(ask(*c, "SET search_path TO \"" + name + "\", public").sqlstate, "");
    return c;
  }

  // Sends `sql` three times, so that its plan is kept, and the answers agree.
  static Answer kept(RawClient& c, const std::string& sql) {
    const Answer first = ask_extended(c, sql);
    for (int i = 0; i < 2; ++i) {
      const Answer again = ask_extended(c, sql);
      EXPECT_EQ(again.sqlstate, first.sqlstate) << sql;
      EXPECT_EQ(again.rows, first.rows) << sql;
    }
    return first;
  }

  inline static std::unique_ptr<OrvandProcess> engine_;
  std::optional<test_support::TempDir> temp_;
};

TEST_F(KeptPlans, AnotherSessionsChangeOfTheTableIsSeen) {
  auto a = session_on("d");
  auto b = session_on("d");
  ASSERT_EQ(ask(*b, "CREATE TABLE t AS SELECT 1 AS x").sqlstate, "");
  const std::string query = "SELECT * FROM t ORDER BY 1";
  EXPECT_EQ(kept(*a, query).rows, std::vector<std::string>{"1"});

  ASSERT_EQ(ask(*b, "ALTER TABLE t ADD COLUMN y INTEGER DEFAULT 7").sqlstate, "");
  Answer now = ask_extended(*a, query);
  EXPECT_EQ(now.sqlstate, "");
  EXPECT_EQ(now.columns, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(now.rows, std::vector<std::string>{"1,7"});

  // Made again with other types, in a transaction block of the other session.
  EXPECT_EQ(kept(*a, query).rows, std::vector<std::string>{"1,7"});
  ASSERT_EQ(ask(*b, "BEGIN").sqlstate, "");
  ASSERT_EQ(ask(*b, "DROP TABLE t").sqlstate, "");
  ASSERT_EQ(ask(*b, "CREATE TABLE t AS SELECT 'two' AS x").sqlstate, "");
  EXPECT_EQ(ask_extended(*a, query).rows, std::vector<std::string>{"1,7"});  // not committed
  ASSERT_EQ(ask(*b, "COMMIT").sqlstate, "");
  now = ask_extended(*a, query);
  EXPECT_EQ(now.sqlstate, "");
  EXPECT_EQ(now.columns, std::vector<std::string>{"x"});
  EXPECT_EQ(now.oids, std::vector<std::uint32_t>{25});
  EXPECT_EQ(now.rows, std::vector<std::string>{"two"});

  // Rows written by another session are read by the kept plan.
  EXPECT_EQ(kept(*a, query).rows, std::vector<std::string>{"two"});
  ASSERT_EQ(ask(*b, "INSERT INTO t VALUES ('three')").sqlstate, "");
  EXPECT_EQ(ask_extended(*a, query).rows, (std::vector<std::string>{"three", "two"}));
}

TEST_F(KeptPlans, TheSessionsOwnSearchPathAndChangesAreSeen) {
  auto one = session_on("one");
  ASSERT_EQ(ask(*one, "CREATE TABLE t AS SELECT 1 AS x").sqlstate, "");
  auto two = session_on("two");
  ASSERT_EQ(ask(*two, "CREATE TABLE t AS SELECT 2 AS x").sqlstate, "");

  auto c = session_on("one");
  ASSERT_EQ(ask(*c, "ATTACH DATABASE \"" + (temp_->path() / "two.orvan").string() + "\" AS \"two\"")
                .sqlstate,
            "");
  const std::string query = "SELECT x FROM t";
  EXPECT_EQ(kept(*c, query).rows, std::vector<std::string>{"1"});
  ASSERT_EQ(ask(*c, "SET search_path TO \"two\", public").sqlstate, "");
  EXPECT_EQ(ask_extended(*c, query).rows, std::vector<std::string>{"2"});

  // Its own change and the query in one flight of messages, before a Sync.
  EXPECT_EQ(kept(*c, "SELECT * FROM t").columns, std::vector<std::string>{"x"});
  c->extended("ALTER TABLE t RENAME COLUMN x TO y", {0}, 0, /*sync=*/false);
  c->extended("SELECT * FROM t", {0});
  const Answer both = answer_of(c->read_until_ready());
  EXPECT_EQ(both.sqlstate, "") << both.message;
  EXPECT_EQ(both.columns, std::vector<std::string>{"y"});
}

// Inside a transaction block the shim's kept catalog rows give way to the
// statement that computes them: its columns are those the client was told.
TEST_F(KeptPlans, CatalogRowsInATransactionBlock) {
  auto c = session_on("d");
  ASSERT_EQ(ask(*c, "CREATE TABLE t AS SELECT 1 AS x").sqlstate, "");
  const std::string query =
      "SELECT tablename FROM pg_catalog.pg_tables WHERE schemaname = 'public' ORDER BY 1";
  EXPECT_EQ(ask_extended(*c, query).rows, std::vector<std::string>{"t"});
  ASSERT_EQ(ask(*c, "BEGIN").sqlstate, "");
  ASSERT_EQ(ask(*c, "CREATE TABLE u AS SELECT 2 AS y").sqlstate, "");
  for (const Answer& a : {ask_extended(*c, query), ask(*c, query)}) {
    EXPECT_EQ(a.sqlstate, "") << a.message;
    EXPECT_EQ(a.rows, (std::vector<std::string>{"t", "u"}));
  }
  ASSERT_EQ(ask(*c, "ROLLBACK").sqlstate, "");
}

// A table macro over a file is bound anew each time it is planned, so it
// gives the file's columns as they are now.
TEST_F(KeptPlans, AFileReadThroughAMacroIsReadAgain) {
  auto c = session_on("d");
  const std::filesystem::path csv = temp_->path() / "f.csv";
  std::ofstream(csv) << "a\n1\n";
  ASSERT_EQ(
      ask(*c, "CREATE MACRO f() AS TABLE SELECT * FROM read_csv('" + csv.string() + "')").sqlstate,
      "");
  const std::string query = "SELECT * FROM f()";
  EXPECT_EQ(kept(*c, query).columns, std::vector<std::string>{"a"});

  std::ofstream(csv, std::ios::trunc) << "a,b\n1,x\n2,y\n";
  const Answer now = ask_extended(*c, query);
  EXPECT_EQ(now.sqlstate, "") << now.message;
  EXPECT_EQ(now.columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(now.rows, (std::vector<std::string>{"1,x", "2,y"}));
}

// One session remakes a table in two shapes while others query it, from kept
// plans and fresh ones: every answer is whole and of one shape, or the
// refusal of a plan the engine rebuilt after its columns were described;
// the engine stays up.
TEST_F(KeptPlans, TablesRemadeUnderQueriesGiveWholeAnswers) {
  auto writer = session_on("d");
  ASSERT_EQ(ask(*writer, "CREATE TABLE t AS SELECT 0 AS x").sqlstate, "");
  std::atomic<bool> done{false};
  std::atomic<int> answers{0}, refusals{0}, wrong{0};
  std::vector<std::thread> readers;
  // Two read as the system's client does (Describe before Execute), one by
  // simple queries (prepared again when the columns changed before any was
  // described, but only a few times: this writer never stops).
  for (int r = 0; r < 3; ++r) {
    auto reader = session_on("d");
    readers.emplace_back([&, r, c = std::move(reader)] {
      while (!done.load()) {
        const Answer a = r < 2 ? ask_extended(*c, "SELECT * FROM t") : ask(*c, "SELECT * FROM t");
        if (a.sqlstate == "0A000") {
          EXPECT_EQ(a.message, "cached plan must not change result type");
          ++refusals;
          continue;
        }
        const bool one = a.columns == std::vector<std::string>{"x"} && a.oids.size() == 1 &&
                         a.oids[0] != 25 && a.rows.size() == 1 &&
                         a.rows[0].find_first_not_of("0123456789") == std::string::npos;
        const bool two = a.columns == std::vector<std::string>{"x", "y"} && a.oids.size() == 2 &&
                         a.oids[0] == 25 && a.rows.size() == 1 && a.rows[0].starts_with("v");
        if (a.sqlstate != "" || !(one || two)) {
          ADD_FAILURE() << a.sqlstate << " " << a.message << " " << a.tags;
          ++wrong;
        }
        ++answers;
      }
    });
  }
  for (int i = 1; i <= 60; ++i) {
    const std::string n = std::to_string(i);
    const std::string remake =
        i % 2 ? "CREATE OR REPLACE TABLE t AS SELECT 'v" + n + "' AS x, " + n + " AS y"
              : "CREATE OR REPLACE TABLE t AS SELECT " + n + " AS x";
    ASSERT_EQ(ask(*writer, remake).sqlstate, "");
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(answers.load(), 0);
  RecordProperty("refusals", refusals.load());
  EXPECT_EQ(ask(*writer, "SELECT 1").sqlstate, "");
}

}  // namespace
