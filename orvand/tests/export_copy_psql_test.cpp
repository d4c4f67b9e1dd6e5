// The export form of COPY, COPY (<query>) TO '<path>' WITH (name => value, …),
// with psql 15 as the client of the running engine.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "support/orvand_process.hpp"

namespace {

using namespace orvand::testing;
namespace fs = std::filesystem;

// Drives the export form of COPY from outside: each test builds a statement, has psql send it to a
// running engine process, and then checks psql's exit code and output and the bytes of the file
// written. The engine process is shared by the whole suite, while each test gets a directory of
// its own, so target names may repeat between tests. Files are read back directly or, for Parquet,
// queried through the same engine.
std::string psql_binary() {
  for (const char* p : {"/usr/bin/psql", "/usr/lib/postgresql/15/bin/psql"})
    if (fs::exists(p)) return p;
  // Empty means that no psql was found. SetUp checks for it before a command line is built with
  // it.
  return {};
}

// `sql` must not hold a double quote (it is passed inside one).
CommandResult psql(const OrvandProcess& engine, const std::string& sql) {
  // -X skips the user's psqlrc, -A and -t leave bare values without alignment or headings, and -w
  // fails instead of waiting for a password. Error text is merged into the output, so tests can
  // search it. The shell still reads the statement inside double quotes, so a "$" before a name or
  // a backquote would be expanded; the backslash before a digit and the "$" before a single quote
  // used below pass through unchanged.
  return run_command("PGCONNECT_TIMEOUT=10 " + psql_binary() + " -X -A -t -w \"" +
                     engine.conninfo() + "\" -c \"" + sql + "\" 2>&1");
}

// Binary mode keeps line ends exactly as written. A file that cannot be opened gives an empty
// string and no error, so check the exit code first where that matters.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ExportCopy : public ::testing::Test {
 protected:
  // One engine serves all tests in the suite, so anything a test changed in it would be seen by
  // later ones.
  static void SetUpTestSuite() { engine_ = std::make_unique<OrvandProcess>(); }
  static void TearDownTestSuite() { engine_.reset(); }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing psql is reported
    // once and clearly.
    ASSERT_FALSE(psql_binary().empty()) << "psql 15 is needed for these tests";
    temp_.emplace(std::string("orvand-export-") +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    dir_ = temp_->path();
  }
  void TearDown() override { temp_.reset(); }
  // The result is pasted between single quotes in SQL, so names must not contain one.
  std::string at(const std::string& name) const { return (dir_ / name).string(); }

  inline static std::unique_ptr<OrvandProcess> engine_;
  // Optional because the directory takes the running test's name, which is read in SetUp.
  std::optional<test_support::TempDir> temp_;
  fs::path dir_;
};

TEST_F(ExportCopy, CsvOptionsAreTranslatedAndTheLastDuplicateWins) {
  // header is given twice, and the later false wins, so the file has no heading line. 'x|y'
  // contains the chosen delimiter and is therefore quoted, and the NULL is written as NA, giving
  // 1|"x|y"|NA.
  auto r = psql(*engine_, "COPY (SELECT 1 AS a, 'x|y' AS b, NULL AS c) TO '" + at("a.csv") +
                              "' WITH (format => 'csv', header => true, delimiter => '|', "
                              "null => 'NA', header => false)");
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output, "COPY 1\n");
  EXPECT_EQ(slurp(at("a.csv")), "1|\"x|y\"|NA\n");
}

// Timestamps as the CSV loaders read them back: "T" between date and time, a
// fraction only when there is one, an offset with its minutes; repeated
// names, the other columns and the query's order as they were.
TEST_F(ExportCopy, CsvTimestampsAreWrittenInIsoForm) {
  struct Case {
    const char* query;
    const char* csv;
  };
  // In the first case 00:01 at +05:30 is 18:31 UTC on the day before, hence 2000-12-31T18:31. The
  // plain string column keeps its space although it looks like a timestamp, the second "a" becomes
  // a_1, and NULL is an empty field. The second case lists its rows out of order, so the output
  // shows that ORDER BY is kept.
  const Case cases[] = {
      {"SELECT TIMESTAMP '2001-01-01 00:01:00' AS a, TIMESTAMP '2001-01-01 00:01:00.5' AS a, "
       "TIMESTAMPTZ '2001-01-01 00:01:00.123456+05:30' AS tz, CAST('infinity' AS TIMESTAMP) AS "
       "inf, DATE '2001-01-01' AS d, '2001-01-01 00:01:00' AS t, NULL::TIMESTAMP AS n",
       "a,a_1,tz,inf,d,t,n\n2001-01-01T00:01:00,2001-01-01T00:01:00.5,"
       "2000-12-31T18:31:00.123456+00:00,infinity,2001-01-01,2001-01-01 00:01:00,\n"},
      {"SELECT * FROM (VALUES (2, TIMESTAMP '2001-01-02 10:00:00'), (1, TIMESTAMP '0900-01-01 "
       "00:00:00')) AS v(i, ts) ORDER BY i",
       "i,ts\n1,0900-01-01T00:00:00\n2,2001-01-02T10:00:00\n"},
  };
  for (const auto& c : cases) {
    // Both rounds write t.csv, so the second comparison also needs the export to replace the
    // earlier file.
    auto r = psql(*engine_, std::string("COPY (") + c.query + ") TO '" + at("t.csv") +
                                "' WITH (format => 'csv')");
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(slurp(at("t.csv")), c.csv) << c.query;
  }
  auto missing = psql(
      *engine_, "COPY (SELECT * FROM nowhere) TO '" + at("m.csv") + "' WITH (format => 'csv')");
  EXPECT_NE(missing.code, 0);
  EXPECT_NE(missing.output.find("nowhere"), std::string::npos) << missing.output;
}

// Every timestamp, whichever way it is written, comes out as the engine's
// own text with "T" and the offset's minutes put in: over years from BC to
// past 9999, fractions of every length, the infinities and NULL, and the
// same values with a time zone.
TEST_F(ExportCopy, CsvTimestampsMatchTheEnginesTextEverywhere) {
  // Four groups with separate key ranges: hashed microseconds within about 9500 years of 1970,
  // whole seconds over the same span, whole milliseconds over a third of it, and hand-picked
  // edges. Keys never repeat and the hash gives the same values each time, so ORDER BY k puts both
  // exports in the same row order.
  const std::string values =
      "SELECT i AS k, make_timestamp(CAST(hash(i) % 600000000000000000 AS BIGINT) - "
      "300000000000000000) AS ts FROM range(20000) t(i) UNION ALL SELECT 100000 + i, "
      "make_timestamp(CAST(hash(i) % 600000000000 AS BIGINT) * 1000000 - 300000000000000000) "
      "FROM range(2000) t(i) UNION ALL SELECT 200000 + i, make_timestamp(CAST(hash(i) % "
      "200000000000000 AS BIGINT) * 1000 - 100000000000000000) FROM range(2000) t(i) UNION ALL "
      "SELECT 300000 + k, CAST(v AS TIMESTAMP) FROM (VALUES (1, '0001-01-01 00:00:00'), (2, "
      "'0001-01-01 00:00:00.000001'), (3, '9999-12-31 23:59:59.999999'), (4, '10000-01-01 "
      "00:00:00'), (5, '1969-12-31 23:59:59.999999'), (6, '1970-01-01 00:00:00'), (7, "
      "'1582-10-10 12:00:00.1'), (8, '2000-02-29 00:00:00.12'), (9, 'infinity'), (10, "
      "'-infinity'), (11, NULL)) AS v(k, v)";
  // Turns "2001-01-01 00:01:00" into "2001-01-01T00:01:00". Years may have more than four digits;
  // a text that does not match, such as infinity, is left alone.
  const std::string old_ts =
      "regexp_replace(CAST(ts AS VARCHAR), '^([0-9]{4,}-[0-9]{2}-[0-9]{2}) ([0-9])', '\\1T\\2')";
  // The outer step completes an offset of hours only, so a trailing "+00" becomes "+00:00". The
  // digit required before the sign ties it to the end of a time.
  const std::string old_tz =
      "regexp_replace(regexp_replace(CAST(CAST(ts AS TIMESTAMPTZ) AS VARCHAR), "
      "'^([0-9]{4,}-[0-9]{2}-[0-9]{2}) ([0-9])', '\\1T\\2'), '([0-9][+-][0-9]{2})$', "
      "'\\1:00')";
  auto made = psql(*engine_, "COPY (SELECT ts, CAST(ts AS TIMESTAMPTZ) AS tz FROM (" + values +
                                 ") ORDER BY k) TO '" + at("new.csv") + "' WITH (format => 'csv')");
  ASSERT_EQ(made.code, 0) << made.output;
  auto expected =
      psql(*engine_, "COPY (SELECT " + old_ts + " AS ts, " + old_tz + " AS tz FROM (" + values +
                         ") ORDER BY k) TO '" + at("old.csv") + "' WITH (format => 'csv')");
  ASSERT_EQ(expected.code, 0) << expected.output;
  const std::string written = slurp(at("new.csv"));
  EXPECT_EQ(written.size(), slurp(at("old.csv")).size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two files of 24011 rows; the
  // size check before it gives a first hint.
  EXPECT_TRUE(written == slurp(at("old.csv")));
  // The sample does reach both ways of writing.
  EXPECT_NE(written.find("(BC)"), std::string::npos);
  // The leading line break ties the match to the start of a row, so a longer year that merely ends
  // in these digits cannot satisfy it.
  EXPECT_NE(written.find("\n10000-01-01T00:00:00,"), std::string::npos);
  EXPECT_NE(written.find("\n9999-12-31T23:59:59.999999,9999-12-31T23:59:59.999999+00:00\n"),
            std::string::npos);
}

TEST_F(ExportCopy, RefusalsNameTheirCause) {
  struct Case {
    std::string options, text;
  };
  // An option is judged against its format: codec is refused for csv, yet for parquet only its
  // value lzma is.
  const Case cases[] = {
      {"format => 'parquet', codek => 'zstd'",
       "option \"codek\" not recognized for format \"parquet\""},
      {"format => 'csv', codec => 'zstd'", "option \"codec\" not recognized for format \"csv\""},
      {"format => 'parquet', codec => 'lzma'", "codec \"lzma\" is not supported"},
      {"format => 'parquet', rows_per_row_group => 0",
       "option \"rows_per_row_group\" requires a positive integer value"},
      {"format => 'csv', header => 'yes'", "option \"header\" requires a Boolean value"},
      {"format => 'iceberg', table_scheme => 'cloud'", "table_scheme \"cloud\" is not supported"},
      {"format => 'xml'", "COPY format \"xml\" not recognized"},
  };
  for (const auto& c : cases) {
    auto r = psql(*engine_, "COPY (SELECT 1) TO '" + at("x") + "' WITH (" + c.options + ")");
    EXPECT_NE(r.output.find(c.text), std::string::npos) << c.options << ": " << r.output;
  }
  // The table does not exist either, but the refusal must be about the kind of statement.
  auto dml =
      psql(*engine_, "COPY (DELETE FROM nowhere) TO '" + at("x") + "' WITH (format => 'csv')");
  EXPECT_NE(dml.output.find("only a query can be exported"), std::string::npos) << dml.output;
  // All the refused exports aimed at this one path, so a single check shows that none left a file
  // behind.
  EXPECT_FALSE(fs::exists(at("x")));
}

TEST_F(ExportCopy, ParquetCodecAndRowGroups) {
  auto r = psql(*engine_, "COPY (SELECT i FROM range(10000) t(i)) TO '" + at("p.parquet") +
                              "' WITH (format => 'parquet', codec => 'zstd', rows_per_row_group "
                              "=> 2048)");
  ASSERT_EQ(r.output, "COPY 10000\n");
  // DISTINCT folds the metadata rows together, so a lone ZSTD line means that no column chunk used
  // another codec.
  auto meta = psql(*engine_,
                   "SELECT DISTINCT compression FROM parquet_metadata('" + at("p.parquet") + "')");
  EXPECT_EQ(meta.output, "ZSTD\n");
}

TEST_F(ExportCopy, IcebergTableFolder) {
  // Only a path: the test does not create the folder, so the export has to.
  const std::string dir = at("ice");
  auto r = psql(*engine_, "COPY (SELECT i, i::VARCHAR AS s FROM range(42) t(i)) TO '" + dir +
                              "' WITH (format => 'iceberg', codec => 'gzip')");
  ASSERT_EQ(r.output, "COPY 42\n");
  // The hint holds the bare number, with no line break, and matches the v1 in the metadata file's
  // name.
  EXPECT_EQ(slurp(dir + "/metadata/version-hint.text"), "1");
  EXPECT_TRUE(fs::exists(dir + "/metadata/v1.metadata.json"));
  auto rows = psql(*engine_, "SELECT count(*) FROM read_parquet('" + dir + "/data/*.parquet')");
  EXPECT_EQ(rows.output, "42\n");
  // A folder that already holds a table is not written over.
  auto again = psql(*engine_, "COPY (SELECT 1) TO '" + dir + "' WITH (format => 'iceberg')");
  EXPECT_NE(again.output.find("an Iceberg table already exists"), std::string::npos)
      << again.output;
}

}  // namespace
