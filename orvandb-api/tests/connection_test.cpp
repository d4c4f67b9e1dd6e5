// Opening connections on database files, against the engine stand-in.

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "orvandb/connection.hpp"
#include "orvandb/names.hpp"

namespace orvandb {
namespace {

namespace fs = std::filesystem;
using core::types::Value;
using testing::AgainstEngine;
using testing::gone;
using testing::TempDir;

// open_scratch defaults to CreateAndReplace, so the first open starts from an empty database
// whatever the directory held before.
TEST_F(AgainstEngine, CreatesAttachesAndKeepsTablesOnReopen) {
  ASSERT_TRUE(engine_);
  TempDir dir;
  {
    // The inner scope destroys this connection before the file is opened again, so the later count
    // reads what was left in the database file.
    OPEN_SCRATCH(conn, dir);
    EXPECT_EQ(conn.database(), (dir.path() / "scratch.orvan").string());
    ASSERT_TRUE(conn.execute_command("CREATE TABLE t (id BIGINT, name TEXT)"));
    auto inserted = conn.execute_command("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, NULL)");
    ASSERT_TRUE(inserted) << inserted.error().display();
    // The result is the number of affected rows. The tuple with the NULL name counts like the
    // others, which gives 3.
    EXPECT_EQ(*inserted, 3u);
    // Unqualified names resolve in the attached file.
    EXPECT_EQ(conn.fetch_scalar("SELECT COUNT(*) FROM scratch.public.t").value(), 3);
  }
  EXPECT_TRUE(fs::exists(dir.path() / "scratch.orvan"));
  // The mode has to be spelled out here. The helper's default would replace the database and table
  // t would be gone.
  OPEN_SCRATCH(again, dir, CreateMode::CreateIfNotExists);
  auto count = again.fetch_scalar("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count) << count.error().display();
  EXPECT_EQ(*count, 3);
}

TEST_F(AgainstEngine, FetchScalarAndFetchOne) {
  TempDir dir;
  OPEN_SCRATCH(conn, dir);
  ASSERT_TRUE(conn.execute_command("CREATE TABLE t AS SELECT * FROM (VALUES (1), (2)) v(x)"));
  EXPECT_EQ(conn.fetch_scalar("SELECT COUNT(*) FROM t").value(), 2);
  // A NULL cell is a success that holds nullopt, while a query without rows, as in the next check,
  // is an error. Callers can tell the two apart.
  EXPECT_EQ(conn.fetch_scalar("SELECT NULL::BIGINT").value(), std::nullopt);
  auto none = conn.fetch_scalar("SELECT x FROM t WHERE x > 5");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "conversion error: Query returned no rows");
  auto row = conn.fetch_one("SELECT COUNT(*) AS n, 'x' AS label FROM t");
  ASSERT_TRUE(row) << row.error().display();
  // columns() is tested before it is dereferenced, since a null result would crash the test
  // instead of failing it.
  ASSERT_TRUE(row->columns());
  EXPECT_EQ((*row->columns())[0].name, "n");
  EXPECT_EQ(row->value(0), Value(std::int64_t{2}));
  EXPECT_EQ(row->value(1), Value(std::string_view("x")));
}

TEST_F(AgainstEngine, TransactionsCommitAndRollBack) {
  TempDir dir;
  OPEN_SCRATCH(conn, dir);
  ASSERT_TRUE(conn.execute_command("CREATE TABLE t (x INTEGER)"));
  // The table is created before the transaction begins, so the rollback undoes the insert alone
  // and COUNT(*) still has a table to read.
  ASSERT_TRUE(conn.begin_transaction());
  ASSERT_TRUE(conn.execute_command("INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(conn.rollback());
  EXPECT_EQ(conn.fetch_scalar("SELECT COUNT(*) FROM t").value(), 0);
  ASSERT_TRUE(conn.begin_transaction());
  ASSERT_TRUE(conn.execute_command("INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(conn.commit());
  // One row, not two: the first insert was rolled back and the second was committed on the same
  // connection.
  EXPECT_EQ(conn.fetch_scalar("SELECT COUNT(*) FROM t").value(), 1);
}

TEST_F(AgainstEngine, SameAliasOnTwoConnectionsStaysApart) {
  // Both directories get a scratch.orvan, so two different files are attached under the one alias,
  // scratch.
  TempDir a, b;
  OPEN_SCRATCH(first, a);
  OPEN_SCRATCH(second, b);
  ASSERT_TRUE(first.execute_command("CREATE TABLE only_a (x INTEGER)"));
  ASSERT_TRUE(second.execute_command("CREATE TABLE only_b (x INTEGER)"));
  ASSERT_TRUE(first.execute_command("INSERT INTO only_a VALUES (1), (2)"));
  EXPECT_EQ(first.fetch_scalar("SELECT COUNT(*) FROM only_a").value(), 2);
  // The qualified name is probed too, because it would find the first connection's table if the
  // engine shared aliases between connections.
  for (auto* probe :
       {"SELECT COUNT(*) FROM only_a", "SELECT COUNT(*) FROM scratch.public.only_a"}) {
    SCOPED_TRACE(probe);
    auto r = second.fetch_scalar(probe);
    EXPECT_FALSE(r);
  }
  EXPECT_FALSE(first.fetch_scalar("SELECT COUNT(*) FROM only_b"));
  EXPECT_EQ(second.fetch_scalar("SELECT COUNT(*) FROM only_b").value(), 0);
}

TEST_F(AgainstEngine, MissingDatabaseWithDoNotCreateFails) {
  TempDir dir;
  // Called directly because OPEN_SCRATCH asserts that opening succeeds.
  auto conn = Connection::make(*engine_, dir.path() / "absent.orvan", CreateMode::DoNotCreate);
  ASSERT_FALSE(conn);
  // The state the error classifier files under a missing file.
  EXPECT_EQ(conn.error().sqlstate(), "58P01") << conn.error().display();
  // A refused open must not leave a new file behind.
  EXPECT_FALSE(fs::exists(dir.path() / "absent.orvan"));
}

TEST_F(AgainstEngine, CreateRefusesAnExistingDatabase) {
  TempDir dir;
  {
    OPEN_SCRATCH(conn, dir);
    (void)conn;
  }
  auto again = Connection::make(*engine_, dir.path() / "scratch.orvan", CreateMode::Create);
  ASSERT_FALSE(again);
  // 42P04 is the SQLSTATE for a duplicate database.
  EXPECT_EQ(again.error().sqlstate(), "42P04") << again.error().display();
}

TEST_F(AgainstEngine, ConnectByEndpointText) {
  TempDir dir;
  auto endpoint = engine_->endpoint();
  ASSERT_TRUE(endpoint);
  auto conn =
      Connection::connect(*endpoint, dir.path() / "scratch.orvan", CreateMode::CreateAndReplace);
  ASSERT_TRUE(conn) << conn.error().display();
  EXPECT_EQ(conn->fetch_scalar("SELECT 7").value(), 7);
  auto bad =
      Connection::connect("127.0.0.1:notaport", dir.path() / "x.orvan", CreateMode::DoNotCreate);
  ASSERT_FALSE(bad);
  // The port is rejected as text, so this is a configuration error and not a connection error.
  EXPECT_EQ(bad.error().display(), "configuration error: invalid endpoint: invalid port number");
}

}  // namespace
}  // namespace orvandb
