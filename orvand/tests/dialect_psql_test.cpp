// The taught dialect at the wire: psql 15 sends each form to the running
// engine, which answers it as the dialect defines.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/orvand_process.hpp"

namespace {

using namespace orvand::testing;

// Tries the two places in order and returns the first path that exists, so the plain /usr/bin one
// wins when both are there. An empty string means neither was found. SetUp turns that into a test
// failure, so the command line in AnswersEachForm is never built without a program name.
std::string psql_binary() {
  for (const char* p : {"/usr/bin/psql", "/usr/lib/postgresql/15/bin/psql"}) {
    if (std::filesystem::exists(p)) return p;
  }
  return {};
}

// Small tables every case can read; each psql run is its own session.
constexpr const char* kSetup =
    "CREATE TABLE mr(v INT);\n"
    "INSERT INTO mr VALUES (10), (20), (20), (30);\n"
    "CREATE TABLE ds(id INT, g TEXT, x INT);\n"
    "INSERT INTO ds VALUES (1, 'a', 10), (2, 'b', 20), (3, 'b', 20), (4, NULL, 30), "
    "(4, NULL, 30);\n";

// The statement carries no closing semicolon, because the loop adds it when it writes the script.
// The output is compared whole, final newline included: columns are split by a bar and a NULL
// prints as nothing, so "10|\n" is a 10 beside a NULL. An empty output means the statement
// succeeded without printing a row.
struct Case {
  const char* name;
  const char* sql;
  const char* output;  // psql -q -t -A, errors as psql prints them
};

// The answers follow from the rows of kSetup. For v = 20, modified_rank() counts the rows up to
// and including its ties, 10, 20 and 20, so it gives 3 where rank() gives 2. COUNT(DISTINCT *) on
// ds is 4 of 5 because (4, NULL, 30) is there twice. With the default frame, nth_value(v, 2) FROM
// LAST sees one row at v = 10 and yields NULL, while at v = 30 it sees all four and yields 20.
const Case kCases[] = {
    {"TOP n", "SELECT TOP 2 v FROM mr ORDER BY v", "10\n20\n"},
    {"DISTINCT TOP n", "SELECT DISTINCT TOP 2 v FROM mr ORDER BY v DESC", "30\n20\n"},
    {"TOP n in a subquery", "SELECT * FROM (SELECT TOP 1 v FROM mr ORDER BY v DESC) s", "30\n"},
    {"TOP n beside a set operator",
     "SELECT TOP 1 v FROM mr UNION ALL SELECT TOP (1 + 1) id FROM ds ORDER BY 1", "1\n2\n10\n"},
    {"modified_rank against rank",
     "SELECT v, modified_rank() OVER (ORDER BY v), rank() OVER (ORDER BY v) FROM mr ORDER BY v",
     "10|1|1\n20|3|2\n20|3|2\n30|4|4\n"},
    {"modified_rank per partition",
     "SELECT g, x, modified_rank() OVER (PARTITION BY g ORDER BY x DESC) AS r FROM ds WHERE g IS "
     "NOT NULL ORDER BY g, x",
     "a|10|1\nb|20|2\nb|20|2\n"},
    {"COUNT(DISTINCT *) against COUNT(*)", "SELECT COUNT(*), COUNT(DISTINCT *) FROM ds", "5|4\n"},
    {"COUNT(DISTINCT *) per group",
     "SELECT g, COUNT(DISTINCT *) FROM ds GROUP BY g ORDER BY g NULLS LAST", "a|1\nb|2\n|1\n"},
    {"nth_value FROM FIRST and FROM LAST",
     "SELECT DISTINCT nth_value(v, 1) FROM LAST OVER w, nth_value(v, 2) FROM FIRST OVER w FROM "
     "mr WINDOW w AS (ORDER BY v ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING)",
     "30|20\n"},
    {"nth_value FROM LAST over the default frame",
     "SELECT v, nth_value(v, 2) FROM LAST OVER (ORDER BY v) FROM mr ORDER BY v",
     "10|\n20|20\n20|20\n30|20\n"},
    {"last_value IGNORE NULLS after the call",
     "SELECT DISTINCT last_value(g) IGNORE NULLS OVER (ORDER BY id, g NULLS FIRST ROWS BETWEEN "
     "UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING) FROM ds",
     "b\n"},
    {"GROUP BY DISTINCT",
     "SELECT g, count(*) FROM ds GROUP BY DISTINCT GROUPING SETS ((g), (g)) ORDER BY g NULLS "
     "LAST",
     "a|1\nb|2\n|2\n"},
    {"unnest WITH ORDINALITY", "SELECT * FROM unnest([10, 20]) WITH ORDINALITY AS u(v, n)",
     "10|1\n20|2\n"},
    {"type names in casts",
     "SELECT 1.5::FLOAT4, CAST(2.5 AS FLOAT8), 'ab'::CHAR(3), 'x'::BYTES, [1, 2]::INT[], "
     "CAST('1 day' AS INTERVAL)",
     "1.5|2.5|ab|\\x78|[1, 2]|1 day\n"},
    {"type names in column definitions",
     "CREATE TABLE ty(a FLOAT4, b FLOAT8, c CHAR(3), d BYTES, e INTEGER[], f BYTES[], g "
     "INTERVAL, h DOUBLE PRECISION, i NUMERIC(30, 2))",
     ""},
    // A bare NUMERIC keeps a literal's every digit and is refused where it would round.
    {"bare NUMERIC of literals", "SELECT 1.23456::NUMERIC, CAST('12345678901234567.89' AS NUMERIC)",
     "1.23456|12345678901234567.89\n"},
    {"bare NUMERIC column", "CREATE TABLE n(x NUMERIC)",
     "ERROR:  NUMERIC without a precision and scale is not supported in a column definition: it "
     "would round every value to a whole number; write NUMERIC(p, s), e.g. NUMERIC(38, 0) for "
     "whole numbers or NUMERIC(18, 6) for six decimals\n"},
    {"bare NUMERIC cast of a column", "SELECT v::NUMERIC FROM mr",
     "ERROR:  a cast to NUMERIC without a precision and scale would round the value; write "
     "NUMERIC(p, s) with the scale the values need, e.g. x::NUMERIC(18, 6)\n"},
    {"SERIAL", "CREATE TABLE s(id SERIAL)",
     "ERROR:  type \"serial\" does not exist: use INTEGER or BIGINT and supply the values, e.g. "
     "row_number() OVER () in an INSERT … SELECT\n"},
    {"UUID", "CREATE TABLE s(id UUID)",
     "ERROR:  type \"uuid\" does not exist: store UUIDs as TEXT\n"},
    {"JSONB cast", "SELECT '{}'::JSONB",
     "ERROR:  type \"jsonb\" does not exist: store JSON documents as TEXT\n"},
    {"ON CONFLICT", "INSERT INTO mr VALUES (1) ON CONFLICT DO NOTHING",
     "ERROR:  ON CONFLICT is not supported: run an UPDATE of the existing rows and an INSERT … "
     "SELECT … WHERE NOT EXISTS (…) of the new ones as two statements of one execute call; they "
     "commit together\n"},
    {"information_schema", "SELECT * FROM information_schema.tables",
     "ERROR:  relation \"information_schema.tables\" does not exist: list tables and their "
     "columns with the describe tool, and rows with sample\n"},
    {"IGNORE NULLS elsewhere", "SELECT lag(v) IGNORE NULLS OVER (ORDER BY v) FROM mr",
     "ERROR:  IGNORE NULLS is supported only on last_value(), not on lag()\n"},
};

// One engine process serves the whole suite. Cases stay apart only because each is a separate psql
// session: the setup script creates its tables with no DROP and no IF NOT EXISTS, so a table left
// visible to the next run would add an error to its output.
class DialectPsql : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine_ = std::make_unique<OrvandProcess>(); }
  // Destroys the engine object right after the last test instead of leaving it to static
  // destruction at program exit.
  static void TearDownTestSuite() { engine_.reset(); }
  // A missing psql fails the test instead of skipping it, and a fatal failure here keeps the test
  // body from running.
  void SetUp() override {
    ASSERT_FALSE(psql_binary().empty()) << "psql 15 is needed for these tests";
  }
  // Static because the suite-level setup and teardown are static and run outside any single test
  // object.
  inline static std::unique_ptr<OrvandProcess> engine_;
};

// Writes the setup and one statement to a script, has psql run it against the shared engine,
// strips the script positions from the errors and compares the rest exactly. A mismatch is
// reported under the name of its case and the loop goes on, so one run shows every form that
// differs.
TEST_F(DialectPsql, AnswersEachForm) {
  test_support::TempDir temp("orvand-dialect");
  const auto& dir = temp.path();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto script = dir / "case.sql";
    {
      // The stream lives in its own block so that it is flushed and closed before psql opens the
      // script. Truncating matters because each case reuses the same file.
      std::ofstream out(script, std::ios::trunc);
      out << kSetup << c.sql << ";\n";
    }
    // The switches make the output depend on the statement alone: no startup file, no command
    // tags, no headers or padding, and no password prompt that could hang the run.
    auto r = run_command(psql_binary() + " -X -q -t -A -w \"" + engine_->conninfo() + "\" -f " +
                         script.string());
    // psql prefixes errors with the script position.
    std::string output = r.output;
    // The directory is temporary, so its path can't be part of an expected text.
    const std::string prefix = "psql:" + script.string() + ":";
    // Each pass removes one prefix, so the loop ends, and a script that raised several errors has
    // them all trimmed.
    for (auto at = output.find(prefix); at != std::string::npos; at = output.find(prefix)) {
      // The search starts after the script's path, so it stops at the colon behind the line
      // number. The setup fills four lines, so an error in the case reads "psql:<path>:5: ERROR:
      // type …" and becomes "ERROR:  type …", its two blanks after ERROR kept.
      const auto colon = output.find(": ", at + prefix.size());
      output.erase(at, colon + 2 - at);
    }
    EXPECT_EQ(output, c.output);
  }
}

}  // namespace
