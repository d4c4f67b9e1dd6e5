// psql 15 as a real client of the running engine, in batch mode.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/orvand_process.hpp"

namespace {

using namespace orvand::testing;

// Runs the psql program through the shell against a live engine and compares its output and exit
// code. The Psql tests share one engine, while the password test starts one for each method.
// Single calls go through psql() with -c, and scripts are piped in by printf. This helper gives
// the first path that exists, or an empty string, which the tests check before they use it.
std::string psql_binary() {
  for (const char* p : {"/usr/bin/psql", "/usr/lib/postgresql/15/bin/psql"}) {
    if (std::filesystem::exists(p)) return p;
  }
  return {};
}

CommandResult psql(const OrvandProcess& engine, const std::string& sql,
                   const std::string& password = "") {
  std::string cmd;
  if (!password.empty()) cmd += "PGPASSWORD='" + password + "' ";
  // With -w psql never asks for a password, so a missing one fails instead of hanging the test.
  // The statement stands in double quotes for the shell, so it must hold no double quote, dollar
  // sign or backtick.
  cmd += "PGCONNECT_TIMEOUT=10 " + psql_binary() + " -X -A -t -w \"" + engine.conninfo() +
         "\" -c \"" + sql + "\"";
  return run_command(cmd);
}

class Psql : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine_ = std::make_unique<OrvandProcess>(); }
  static void TearDownTestSuite() { engine_.reset(); }
  void SetUp() override {
    // A fatal failure here keeps the test body from running without a psql.
    ASSERT_FALSE(psql_binary().empty()) << "psql 15 is needed for these tests";
  }
  inline static std::unique_ptr<OrvandProcess> engine_;
};

TEST_F(Psql, SelectOne) {
  auto r = psql(*engine_, "SELECT 1");
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output, "1\n");
}

TEST_F(Psql, ShowsTypesInTheirTextForms) {
  auto r =
      psql(*engine_,
           "SELECT true, 1.50::DECIMAL(10,2), DATE '2024-02-29', TIMESTAMP '2024-01-02 03:04:05', "
           "'x'::BLOB, [1, 2], NULL::INT, 0.1::DOUBLE");
  EXPECT_EQ(r.code, 0) << r.output;
  // The blob 'x' is the byte 0x78, and the NULL shows as nothing between two bars.
  EXPECT_EQ(r.output, "t|1.50|2024-02-29|2024-01-02 03:04:05|\\x78|[1, 2]||0.1\n");
}

TEST_F(Psql, SeveralStatementsInOneCallAreRefused) {
  // With -c both statements reach the engine in one query message; the 2 in the error is their
  // count.
  auto r = psql(*engine_, "SELECT 1; SELECT 2");
  EXPECT_NE(r.output.find("several SQL statements were sent in one call (2)"), std::string::npos)
      << r.output;
}

TEST_F(Psql, FailedBlockAsPsqlRunsIt) {
  // From a pipe psql sends each statement by itself and goes on after errors. The missing table
  // aborts the block, SELECT 1 is refused, and after ROLLBACK the last SELECT works again.
  auto r = run_command(
      "printf 'BEGIN;\\nSELECT * FROM nope;\\nSELECT 1;\\nROLLBACK;\\nSELECT 2;\\n' | " +
      psql_binary() + " -X -A -t \"" + engine_->conninfo() + "\"");
  EXPECT_NE(r.output.find("relation \"nope\" does not exist"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(
                "current transaction is aborted, commands ignored until end of transaction block"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("ROLLBACK\n2\n"), std::string::npos) << r.output;
}

TEST_F(Psql, DdlAndDmlTags) {
  auto r = run_command(
      "printf 'CREATE TABLE pt(x INT);\\nINSERT INTO pt VALUES (1),(2);\\nSELECT COUNT(*) FROM "
      "pt;\\n' | " +
      psql_binary() + " -X \"" + engine_->conninfo() + "\"");
  // Without -A and -t psql prints its aligned table with header and row count, after the tag of
  // each statement.
  EXPECT_NE(r.output.find("CREATE TABLE\nINSERT 0 2\n count \n-------\n     2\n(1 row)"),
            std::string::npos)
      << r.output;
}

struct AuthCase {
  const char* method;
};

TEST(PsqlAuth, PasswordModes) {
  ASSERT_FALSE(psql_binary().empty()) << "psql 15 is needed for these tests";
  for (const char* method : {"password", "md5", "scram-sha-256"}) {
    SCOPED_TRACE(method);
    OrvandProcess engine({std::string("--auth-method=") + method, "--password=s3cret-pw"});
    auto ok = psql(engine, "SELECT 7", "s3cret-pw");
    EXPECT_EQ(ok.code, 0) << ok.output;
    EXPECT_EQ(ok.output, "7\n");
    auto bad = psql(engine, "SELECT 7", "wrong");
    EXPECT_NE(bad.code, 0);
    // The client sees the same message for all three methods.
    EXPECT_NE(bad.output.find("password authentication failed for user \"quenlo_internal_user\""),
              std::string::npos)
        << bad.output;
    auto none = psql(engine, "SELECT 7");
    EXPECT_NE(none.code, 0);
  }
}

}  // namespace
