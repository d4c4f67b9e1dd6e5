// Database namespaces through the running engine, with psql 15 as the client:
// every psql run is its own wire session with its own aliases.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/orvand_process.hpp"

namespace {

using namespace orvand::testing;
namespace fs = std::filesystem;

// Returns the first path that exists, or an empty string, which SetUp turns into a failure instead
// of a skip.
std::string psql_binary() {
  for (const char* p : {"/usr/bin/psql", "/usr/lib/postgresql/15/bin/psql"}) {
    if (fs::exists(p)) return p;
  }
  return {};
}

// One engine serves the whole suite, while each test gets a fresh directory. Database files are
// named by their full path, so tests do not meet each other's files although they share the
// server.
class NamespacePsql : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine_ = std::make_unique<OrvandProcess>(); }
  static void TearDownTestSuite() { engine_.reset(); }
  void SetUp() override {
    ASSERT_FALSE(psql_binary().empty()) << "psql 15 is needed for these tests";
    temp_.emplace("orvand-ns");
    dir_ = temp_->path();
  }
  void TearDown() override { temp_.reset(); }

  // Runs a script as one session; psql's output (unaligned, with tags).
  std::string session(const std::string& script) {
    const auto file = dir_ / "script.sql";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before psql opens it.
    std::ofstream(file) << script;
    // ON_ERROR_STOP=0 lets a script run on after a failed statement, which the tests rely on, and
    // 2>&1 puts the error texts into the same output. -X keeps a user's psqlrc from changing the
    // format, and the "(1 row)" footers compared below stay because -t is not given.
    auto r = run_command(psql_binary() + " -X -A -q -v ON_ERROR_STOP=0 -f " + file.string() +
                         " \"" + engine_->conninfo() + "\" 2>&1");
    return r.output;
  }
  // Gives the full path as a quoted SQL identifier. Quotes inside are not doubled, so the path
  // must hold none.
  std::string q(const std::string& name) const {
    std::string out(1, '"');
    out += (dir_ / name).string();
    out += '"';
    return out;
  }

  inline static std::unique_ptr<OrvandProcess> engine_;
  std::optional<test_support::TempDir> temp_;
  fs::path dir_;
};

TEST_F(NamespacePsql, CreateAttachLoadAndCount) {
  { std::ofstream(dir_ / "in.csv") << "id,name\n1,\"a,\"\"b\"\"\"\n2,\n3,NA\n"; }
  // The second ADD COLUMN "x" is meant to fail, and the statements after it show that the session
  // goes on. In the CSV, NULL '' makes the empty name of row 2 a null, while NA in row 3 remains
  // text.
  const std::string out =
      session("CREATE DATABASE " + q("a.orvan") + ";\n" + "ATTACH DATABASE " + q("a.orvan") +
              " AS \"a\";\n"
              "SET search_path TO \"a\", public;\n"
              "CREATE TABLE c (\"id\" BIGINT, \"name\" TEXT);\n"
              "ALTER TABLE c ADD COLUMN \"x\" TEXT, ADD COLUMN \"y\" BIGINT;\n"
              "ALTER TABLE c ADD COLUMN \"x\" TEXT;\n"
              "COPY \"c\" (\"id\", \"name\") FROM '" +
              (dir_ / "in.csv").string() +
              "' WITH (FORMAT csv, NULL '', DELIMITER ',', HEADER);\n"
              "SELECT COUNT(*) FROM c;\n"
              "SELECT coalesce(name, '<null>') FROM c ORDER BY id;\n"
              "SELECT a.attname, a.atttypid, a.atttypmod FROM pg_catalog.pg_attribute a JOIN "
              "pg_catalog.pg_class c2 "
              "ON a.attrelid = c2.oid WHERE c2.relname = 'c' ORDER BY a.attnum;\n");
  EXPECT_NE(out.find("ERROR:  column \"x\" of relation \"c\" already exists"), std::string::npos)
      << out;
  // The file has four lines, and HEADER keeps the first out of the count.
  EXPECT_NE(out.find("count\n3\n(1 row)"), std::string::npos) << out;
  EXPECT_NE(out.find("a,\"b\"\n<null>\nNA\n"), std::string::npos) << out;
  // 20 and 25 are PostgreSQL's type OIDs for BIGINT and TEXT, and -1 means no type modifier. The
  // added columns follow the created ones in attnum order.
  EXPECT_NE(out.find("id|20|-1\nname|25|-1\nx|25|-1\ny|20|-1\n"), std::string::npos) << out;
  // The engine's internal names must not show anywhere in what the client sees, error messages
  // included.
  EXPECT_EQ(out.find("__orvan"), std::string::npos) << out;
}

TEST_F(NamespacePsql, SessionsKeepTheirOwnScratchAndShareThePersistentFile) {
  fs::create_directories(dir_ / "s1");
  fs::create_directories(dir_ / "s2");
  // Both sessions run this opening, so the shared file is created with IF NOT EXISTS, while each
  // scratch file is new under its own directory. A file is created before it is attached, and the
  // search path then names the alias, which is "scratch" in both sessions.
  auto setup = [&](const std::string& who) {
    return "CREATE DATABASE IF NOT EXISTS " + q("persistent.orvan") + ";\n" + "CREATE DATABASE " +
           q(who + "/scratch.orvan") + ";\n" + "ATTACH DATABASE " + q(who + "/scratch.orvan") +
           " AS \"scratch\";\n" + "ATTACH DATABASE " + q("persistent.orvan") +
           " AS \"persistent\";\n" + "SET search_path TO \"scratch\", public;\n" +
           "SET schema_search_path = 'scratch';\n";
  };
  const std::string one = session(
      setup("s1") + "CREATE TABLE only_one (x INT);\n" +
      "CREATE TABLE IF NOT EXISTS \"persistent\".\"public\".\"_table_catalog\" (name TEXT);\n" +
      "SELECT tablename FROM \"scratch\".pg_catalog.pg_tables WHERE schemaname = 'public';\n");
  // _table_catalog is not listed, because it was created in the persistent database and not in
  // scratch.
  EXPECT_NE(one.find("tablename\nonly_one\n(1 row)"), std::string::npos) << one;
  const std::string two = session(setup("s2") + "CREATE TABLE only_two (x INT);\n" +
                                  "SELECT tablename FROM pg_catalog.pg_tables WHERE schemaname = "
                                  "'public' ORDER BY tablename;\n" +
                                  "SELECT COUNT(*) AS cnt FROM \"persistent\".pg_catalog.pg_tables "
                                  "WHERE schemaname = 'public';\n" +
                                  "SELECT * FROM only_one;\n");
  EXPECT_NE(two.find("tablename\nonly_two\n(1 row)"), std::string::npos) << two;
  // The second session creates nothing in the persistent database, so the one table counted is the
  // _table_catalog left by the first. This is the proof that the file is shared.
  EXPECT_NE(two.find("cnt\n1\n(1 row)"), std::string::npos) << two;
  EXPECT_NE(two.find("relation \"only_one\" does not exist"), std::string::npos) << two;
  // Both sessions ended: nothing holds the files, so they can be dropped.
  const std::string drop = session("DROP DATABASE " + q("persistent.orvan") + ";\n" +
                                   "DROP DATABASE " + q("s1/scratch.orvan") + ";\n");
  // This session attaches nothing and names the files by path. A file still held by an earlier
  // session would show up here as an error.
  EXPECT_EQ(drop.find("ERROR"), std::string::npos) << drop;
  EXPECT_FALSE(fs::exists(dir_ / "persistent.orvan"));
  EXPECT_FALSE(fs::exists(dir_ / "s1/scratch.orvan"));
}

}  // namespace
