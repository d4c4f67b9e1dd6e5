// The SQLSTATE and text a client is given for each refusal of the shim's
// own, on the socket: those made before the engine sees the statement and
// those met inside the engine's work (a file a view reads, judged while the
// engine binds it), which the engine passes on as text alone.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/orvand_process.hpp"
#include "support/raw_client.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace orvand::testing;

class ShimRefusals : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine_ = std::make_unique<OrvandProcess>();
    files_ = std::make_unique<test_support::TempDir>("orvand-refusals");
    const auto& dir = files_->path();
    std::filesystem::create_directories(dir / "folder");
    ::mkfifo((dir / "pipe.csv").c_str(), 0600);
    std::filesystem::create_directories(dir / "many");
    // One more file than a statement may read.
    for (int i = 0; i <= 4096; ++i) {
      std::string name = std::to_string(i);
      name += ".csv";
      std::ofstream(dir / "many" / name) << "v\n1\n";
    }
    std::ofstream(dir / "cells.csv") << "v\n1\nx\n";
  }
  static void TearDownTestSuite() {
    files_.reset();
    engine_.reset();
  }
  inline static std::unique_ptr<OrvandProcess> engine_;
  inline static std::unique_ptr<test_support::TempDir> files_;
};

struct Error {
  std::string sqlstate;
  std::string message;
};

// The first error of a simple query (empty when it succeeded).
Error simple(RawClient& c, const std::string& sql) {
  c.query(sql);
  Error e;
  for (const auto& m : c.read_until_ready()) {
    if (m.tag == 'E' && e.sqlstate.empty()) {
      e.sqlstate = error_field(m.body, 'C');
      e.message = error_field(m.body, 'M');
    }
  }
  return e;
}

// `text` with each `mark` replaced by `by`.
std::string replaced(std::string_view text, std::string_view mark, std::string_view by) {
  std::string out;
  for (auto at = text.find(mark); at != std::string_view::npos; at = text.find(mark)) {
    out += text.substr(0, at);
    out += by;
    text.remove_prefix(at + mark.size());
  }
  out += text;
  return out;
}

// `text` with "{dir}" the test's folder and "{long}" a name longer than a
// file name may be.
std::string in_dir(std::string_view text, const std::string& dir) {
  return replaced(replaced(text, "{dir}", dir), "{long}", std::string(300, 'n'));
}

TEST_F(ShimRefusals, EachRefusalKeepsItsStateAndText) {
  struct Case {
    std::string sql;
    std::string sqlstate;
    std::string message;
  };
  const std::vector<Case> cases = {
      // Refused before the engine sees the statement.
      {"PRAGMA version", "42501", "PRAGMA is not permitted"},
      {"INSTALL httpfs", "42501", "INSTALL is not permitted"},
      {"CREATE SECRET s (TYPE s3)", "42501", "CREATE SECRET is not permitted"},
      {"SELECT * FROM duckdb_settings()", "42501",
       "function duckdb_settings() is not permitted: it reaches beyond this session's own "
       "databases"},
      {"SELECT * FROM __orvan_kept_pg_tables('x')", "42501",
       "function __orvan_kept_pg_tables() is not permitted: it reaches beyond this session's own "
       "databases"},
      {"SET no_such_setting = 1", "42704",
       "unrecognized configuration parameter \"no_such_setting\""},
      {"SET TimeZone = 'Europe/Paris'", "22023",
       "invalid value for parameter \"TimeZone\": \"Europe/Paris\"; this server keeps TimeZone "
       "UTC: convert in the query with AT TIME ZONE"},
      {"SAVEPOINT a", "42601",
       "SAVEPOINT is not supported: a transaction block is committed or rolled back as a whole; "
       "run it without savepoints"},
      {"LISTEN ch", "42601",
       "LISTEN is not supported: this server sends no notifications; query the data for the change "
       "instead"},
      {"DROP TABLE a, b", "42601",
       "DROP of several objects in one statement is not supported; drop one object per statement"},
      {"COPY (SELECT 1) TO STDOUT", "42601",
       "COPY TO STDOUT is not supported; run the query itself, or write a file with COPY (<query>) "
       "TO '<path>' WITH (FORMAT csv)"},
      {"SELECT 'open", "42601", "unterminated quoted string at or near \"'open\""},
      {"SELECT 1; SELECT 2", "0A000",
       "several SQL statements were sent in one call (2); send one statement per call"},
      {"DROP DATABASE '{dir}/missing.db'", "3D000", "database \"{dir}/missing.db\" does not exist"},
      {"ATTACH '{dir}/a.db' AS a (TYPE sqlite)", "42501", "ATTACH is not permitted"},
      {"COPY (SELECT 1) TO '{dir}/o.csv' WITH (FORMAT csv, APPEND)", "0A000",
       "COPY … TO with APPEND is not supported: the files are written in a new folder that takes "
       "the destination's place whole"},
      {"SELECT * FROM read_csv('{dir}/pipe.csv')", "42501",
       "permission denied for file \"{dir}/pipe.csv\": it is not a regular file"},
      {"SELECT * FROM read_csv('{dir}/many/*.csv')", "54000",
       "a statement can read at most 4096 files"},
      {"SELECT * FROM read_csv('{dir}/{long}.csv')", "58030",
       "Cannot open file \"{dir}/{long}.csv\": File name too long"},
      // Judged while the engine binds a view's read.
      {"CREATE VIEW v1 AS SELECT * FROM read_csv('{dir}/pipe.csv')", "42501",
       "permission denied for file \"{dir}/pipe.csv\": it is not a regular file"},
      {"CREATE VIEW v2 AS SELECT * FROM read_csv('{dir}/many/*.csv')", "54000",
       "a statement can read at most 4096 files"},
      {"CREATE VIEW v3 AS SELECT * FROM read_csv('{dir}/{long}.csv')", "58030",
       "Cannot open file \"{dir}/{long}.csv\": File name too long"},
      // The session's own.
      {"CREATE TABLE n (v INTEGER)", "", ""},
      {"COPY n FROM STDIN", "0A000",
       "COPY FROM STDIN accepts only FORMAT ARROWSTREAM, not text; load CSV data from a file with "
       "COPY <table> FROM '<path>' WITH (FORMAT csv)"},
      // The CSV checks the shim adds to a COPY.
      {"COPY n FROM '{dir}/cells.csv' WITH (FORMAT csv, NULL 'NA', HEADER)", "22P02",
       "invalid input syntax for type integer: \"x\" (column \"v\")"},
  };
  RawClient c(engine_->port());
  c.startup({{"user", "quenlo_internal_user"}});
  const std::string dir = files_->path().string();
  for (const auto& k : cases) {
    const std::string sql = in_dir(k.sql, dir);
    SCOPED_TRACE(sql);
    const Error e = simple(c, sql);
    EXPECT_EQ(e.sqlstate, k.sqlstate);
    EXPECT_EQ(e.message, in_dir(k.message, dir));
  }
}

// A view's files are judged again each time a statement reads it: what it
// reads may have changed since it was made, and the refusal keeps its kind.
TEST_F(ShimRefusals, AViewReadLaterIsRefusedWithItsOwnState) {
  const auto dir = files_->path() / "later";
  std::filesystem::create_directories(dir / "grow");
  std::ofstream(dir / "one.csv") << "v\n1\n";
  std::ofstream(dir / "grow" / "0.csv") << "v\n1\n";
  RawClient c(engine_->port());
  c.startup({{"user", "quenlo_internal_user"}});
  const std::string d = dir.string();
  ASSERT_EQ(simple(c, "CREATE VIEW once AS SELECT * FROM read_csv('" + d + "/one.csv')").sqlstate,
            "");
  ASSERT_EQ(
      simple(c, "CREATE VIEW grows AS SELECT * FROM read_csv('" + d + "/grow/*.csv')").sqlstate,
      "");
  std::filesystem::remove(dir / "one.csv");
  ::mkfifo((dir / "one.csv").c_str(), 0600);
  for (int i = 1; i <= 4096; ++i) {
    std::string name = std::to_string(i);
    name += ".csv";
    std::ofstream(dir / "grow" / name) << "v\n1\n";
  }
  const Error pipe = simple(c, "SELECT * FROM once");
  EXPECT_EQ(pipe.sqlstate, "42501");
  EXPECT_EQ(pipe.message,
            "permission denied for file \"" + d + "/one.csv\": it is not a regular file");
  const Error many = simple(c, "SELECT * FROM grows");
  EXPECT_EQ(many.sqlstate, "54000");
  EXPECT_EQ(many.message, "a statement can read at most 4096 files");
  // The next failure is the engine's own, mapped from what it reports.
  const Error missing = simple(c, "SELECT * FROM no_such_table");
  EXPECT_EQ(missing.sqlstate, "42P01");
}

}  // namespace
