// Where COPY … TO writes, on the running engine over raw sockets: never over
// a database file the engine has open (for this session or another, by any
// name that leads to it) or its write-ahead log, in every COPY form; and a
// COPY that fails leaves the destination as it was, nothing partial under
// its name and nothing beside it.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/engine_folder_fixture.hpp"
#include "support/orvand_process.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace orvand::testing;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class CopyDestination : public EngineFolderTest {
 protected:
  CopyDestination() : EngineFolderTest("orvand-copy-dest") {}
};

// Each COPY form to each name of an open database or its WAL: the session's
// primary, a read-only attachment, a file another session has attached, by
// their names, links and hard links. Each is refused before anything is
// written, and every database reads as before afterwards, in a new session.
TEST_F(CopyDestination, OpenDatabaseFilesAreNeverWritten) {
  const std::string primary = at("p.orvan"), read_only = at("ro.orvan"), shared = at("s.orvan");
  {
    RawClient maker(port());
    maker.startup();
    ASSERT_EQ(ask(maker, "CREATE DATABASE \"" + read_only + "\"").state, "");
    ASSERT_EQ(ask(maker, "ATTACH DATABASE \"" + read_only + "\" AS ro").state, "");
    ASSERT_EQ(ask(maker, "CREATE TABLE ro.public.t AS SELECT 7 AS v").state, "");
    ASSERT_EQ(ask(maker, "DETACH DATABASE ro").state, "");
  }
  RawClient owner(port());
  owner.startup();
  ASSERT_EQ(ask(owner, "CREATE DATABASE \"" + primary + "\"").state, "");
  ASSERT_EQ(ask(owner, "ATTACH DATABASE \"" + primary + "\" AS p").state, "");
  ASSERT_EQ(ask(owner, "CREATE TABLE p.public.t AS SELECT 42 AS v").state, "");
  ASSERT_EQ(ask(owner, "ATTACH DATABASE \"" + read_only + "\" AS ro (READ_ONLY)").state, "");
  RawClient other(port());
  other.startup();
  ASSERT_EQ(ask(other, "CREATE DATABASE IF NOT EXISTS \"" + shared + "\"").state, "");
  ASSERT_EQ(ask(other, "ATTACH DATABASE \"" + shared + "\" AS s").state, "");
  ASSERT_EQ(ask(other, "CREATE TABLE s.public.t AS SELECT 5 AS v").state, "");

  fs::create_directory(dir_ / "real");
  fs::create_directory_symlink(dir_, dir_ / "real" / "up");
  fs::create_symlink(primary, at("p.link"));
  fs::create_hard_link(primary, at("p.hard"));
  fs::create_symlink(at("p.link"), at("p.link2"));
  const std::string db = "an open database file";
  const std::string wal = "the write-ahead log of an open database file";
  struct Dest {
    std::string path;
    const std::string& what;
  };
  const std::vector<Dest> dests = {
      {primary, db},
      {primary + ".wal", wal},
      {at("p.link"), db},
      {at("p.link2"), db},
      {at("p.hard"), db},
      {(dir_ / "real" / "up" / "p.orvan").string(), db},
      {(dir_ / "real" / "up" / "p.orvan.wal").string(), wal},
      {read_only, db},
      {read_only + ".wal", wal},
      {shared, db},
      {shared + ".wal", wal},
  };
  const std::vector<std::string> forms = {
      "COPY (SELECT 1 AS a) TO '{}' (FORMAT csv)",
      "COPY (SELECT 1 AS a) TO '{}' (FORMAT parquet)",
      "COPY (SELECT 1 AS a) TO '{}' WITH (FORMAT csv, HEADER)",
      "COPY (SELECT 1 AS a) TO '{}' WITH (format => 'csv')",
      "COPY (SELECT 1 AS a) TO '{}' WITH (format => 'parquet')",
      "COPY (SELECT 1 AS a) TO '{}' WITH (format => 'arrowstream')",
      "COPY (SELECT 1 AS a) TO '{}' (format => 'iceberg')",
      "COPY p.public.t TO '{}' (FORMAT csv)",
  };
  for (const auto& d : dests) {
    for (const auto& form : forms) {
      std::string sql = form;
      sql.replace(sql.find("{}"), 2, d.path);
      SCOPED_TRACE(sql);
      for (RawClient* c : {&owner, &other}) {
        // The other session has no alias p.
        if (c == &other && form.find("p.public.t") != std::string::npos) continue;
        const Answer a = ask(*c, sql);
        EXPECT_EQ(a.state, "42501");
        const std::string refused = "Refusing to write COPY TO path '" + d.path + "': it is " +
                                    d.what + " (choose another path)";
        // Another session's primary is not even its to read.
        if (c == &other && a.message.starts_with("permission denied for file")) {
          EXPECT_NE(a.message.find("primary database of another session"), std::string::npos);
        } else {
          EXPECT_EQ(a.message, refused);
        }
      }
    }
  }
  EXPECT_EQ(ask(owner, "SELECT CAST(v AS VARCHAR) FROM p.public.t").cell, "42");
  owner.close();
  other.close();

  RawClient later(port());
  later.startup();
  for (const auto& [file, value] : std::vector<std::pair<std::string, std::string>>{
           {primary, "42"}, {read_only, "7"}, {shared, "5"}}) {
    SCOPED_TRACE(file);
    ASSERT_EQ(ask(later, "ATTACH DATABASE \"" + file + "\" AS x").state, "");
    EXPECT_EQ(ask(later, "SELECT CAST(v AS VARCHAR) FROM x.public.t").cell, value);
    ASSERT_EQ(ask(later, "DETACH DATABASE x").state, "");
  }
}

// A COPY that fails midway leaves an old destination as it was and no new
// one, and nothing beside it; one that succeeds leaves only the destination.
TEST_F(CopyDestination, AFailedCopyLeavesNothingUnderTheName) {
  RawClient c(port());
  c.startup();
  // Enough rows that the engine has written some before the failing one.
  const std::string failing =
      "SELECT CASE WHEN i < 1500000 THEN repeat('x', 40) || i ELSE error('stop here') END AS s "
      "FROM range(2000000) t(i)";
  const std::vector<std::string> forms = {
      "COPY ({}) TO '{}' (FORMAT csv)",
      "COPY ({}) TO '{}' (FORMAT parquet, ROW_GROUP_SIZE 10000)",
      "COPY ({}) TO '{}' WITH (format => 'csv')",
      "COPY ({}) TO '{}' WITH (format => 'parquet', rows_per_row_group => 10000)",
  };
  int n = 0;
  for (const auto& form : forms) {
    for (const bool existing : {false, true}) {
      const std::string dest = at("out" + std::to_string(n++) + ".data");
      if (existing) std::ofstream(dest) << "old contents\n";
      const auto before = names_in(dir_);
      std::string sql = form;
      sql.replace(sql.find("{}"), 2, failing);
      sql.replace(sql.find("{}"), 2, dest);
      SCOPED_TRACE(sql);
      const Answer a = ask(c, sql);
      EXPECT_NE(a.state, "");
      EXPECT_NE(a.message.find("stop here"), std::string::npos) << a.message;
      EXPECT_EQ(names_in(dir_), before);
      if (existing) {
        EXPECT_EQ(slurp(dest), "old contents\n");
      } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(dest)));
      }

      std::string good = form;
      good.replace(good.find("{}"), 2, "SELECT 1 AS s");
      good.replace(good.find("{}"), 2, dest);
      EXPECT_EQ(ask(c, good).state, "");
      auto after = before;
      if (!existing) {
        after.push_back(fs::path(dest).filename().string());
        std::sort(after.begin(), after.end());
      }
      EXPECT_EQ(names_in(dir_), after);
      EXPECT_NE(slurp(dest), "old contents\n");
    }
  }
}

}  // namespace
