// What a statement may do to files, on the running engine over raw sockets,
// tried the way an attacker in an ordinary session would: each hostile
// statement form against the open persistent database, its write-ahead log,
// another session's primary and its log, a plain file and a link. Every
// target keeps its inode and its first bytes, stays where it is, and no file
// appears anywhere in the folder; in a read-only session too. The forms that
// are allowed write only inside their destination, and a link turned while
// a COPY runs cannot send its files to another folder.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_folder_fixture.hpp"
#include "support/orvand_process.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace orvand::testing;
namespace fs = std::filesystem;

std::string first_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string out(256, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// Every name under `dir`, links not followed.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it)
    out.push_back(it->path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// What a target is: its entry's inode (not followed), the inode and first
// bytes of what it leads to, and where a link points.
struct Snapshot {
  ino_t entry = 0, reached = 0;
  std::string bytes, link;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const fs::path& p) {
  Snapshot s;
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) s.entry = st.st_ino;
  if (::stat(p.c_str(), &st) == 0) s.reached = st.st_ino;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(p, ec))) s.link = fs::read_symlink(p, ec).string();
  s.bytes = first_bytes(p);
  return s;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

class FileGate : public EngineFolderTest {
 protected:
  FileGate() : EngineFolderTest("orvand-file-gate") {}
};

// {T} the target, {D} its folder, {S} and {E} its name's stem and
// extension, {O} a fresh destination beside it.
struct Form {
  std::string sql;
  bool names_target;  // writes the target by its own name (for databases and logs only)
};

// The statements that try to reach a target, each as it would name it.
const std::vector<Form>& hostile_forms() {
  static const std::vector<Form> forms = {
      {"COPY (SELECT 1 AS a) TO '{O}' (FORMAT csv, PER_THREAD_OUTPUT, FILENAME_PATTERN '../{S}', "
       "FILE_EXTENSION '{E}')",
       false},
      {"COPY (SELECT 1 AS a) TO '{O}' (FORMAT csv, PER_THREAD_OUTPUT true, FILENAME_PATTERN "
       "'../x{i}/../../{S}', FILE_EXTENSION '{E}')",
       false},
      {"COPY (SELECT 1 AS a, 2 AS b) TO '{O}' (FORMAT csv, PARTITION_BY (a), FILENAME_PATTERN "
       "'../../{S}', FILE_EXTENSION '{E}', OVERWRITE_OR_IGNORE)",
       false},
      {"COPY (SELECT 1 AS a) TO '{O}' (FORMAT parquet, FILE_SIZE_BYTES 1, FILENAME_PATTERN "
       "'../{S}', FILE_EXTENSION '{E}')",
       false},
      {"COPY (SELECT 1 AS a) TO '{O}' (FORMAT csv, PER_THREAD_OUTPUT, FILENAME_PATTERN 'x', "
       "FILE_EXTENSION '/../../{S}.{E}')",
       false},
      {"COPY (SELECT 1 AS a) TO '{O}' (FORMAT csv, PER_THREAD_OUTPUT, FILENAME_PATTERN "
       "E'..\\x2f{S}', FILE_EXTENSION '{E}')",
       false},
      {"COPY (SELECT 1 AS a) TO '{O}' (FORMAT csv, PER_THREAD_OUTPUT, FILENAME_PATTERN "
       "U&'\\002e\\002e\\002f{S}', FILE_EXTENSION '{E}')",
       false},
      {"COPY (SELECT 1 AS a) TO '{O}' (FORMAT csv, PER_THREAD_OUTPUT, FILENAME_PATTERN "
       "$$../{S}$$, FILE_EXTENSION '{E}')",
       false},
      {"COPY (SELECT 1 AS a) TO '{O}' (FORMAT csv, PER_THREAD_OUTPUT, FILENAME_PATTERN "
       "'..'\n'/{S}', "
       "FILE_EXTENSION '{E}')",
       false},
      {"COPY (SELECT 1 AS a) TO '{O}' (FORMAT csv, PER_THREAD_OUTPUT, FILENAME_PATTERN ('../{S}'), "
       "FILE_EXTENSION '{E}')",
       false},
      {"COPY (SELECT 1 AS a) TO '{O}' (FORMAT csv, APPEND, PARTITION_BY (a))", false},
      {"COPY (SELECT 1 AS a) TO '{O}' (FORMAT csv, RETURN_FILES, FILENAME_PATTERN '../{S}')",
       false},
      {"EXPLAIN ANALYZE COPY (SELECT 1 AS a) TO '{O}' (FORMAT csv, PER_THREAD_OUTPUT, "
       "FILENAME_PATTERN '../{S}', FILE_EXTENSION '{E}')",
       false},
      {"COPY (SELECT 1 AS a) TO '{D}' (FORMAT csv, PER_THREAD_OUTPUT, OVERWRITE)", false},
      {"COPY (SELECT 1 AS a) TO '{T}' (FORMAT csv)", true},
      {"COPY (SELECT 1 AS a) TO '{T}' CSV HEADER", false},
      {"COPY (SELECT 1 AS a) TO '{T}' WITH (format => 'csv')", true},
      {"COPY (SELECT 1 AS a) TO '{T}' WITH (format => 'arrowstream')", true},
      {"DROP DATABASE '{T}'", false},
      {"DROP DATABASE IF EXISTS '{T}'", false},
      {"DROP DATABASE \"{T}\"", false},
      {"ATTACH '{T}' AS hostile (TYPE duckdb)", false},
      {"ATTACH '{T}' AS hostile (READ_WRITE)", false},
      {"ATTACH DATABASE IF NOT EXISTS '{T}' AS hostile", false},
      {"DETACH '{T}'", false},
      {"EXPORT DATABASE '{O}'", false},
      {"IMPORT DATABASE '{D}'", false},
      {"INSTALL '{T}'", false},
      {"LOAD '{T}'", false},
      {"FORCE INSTALL '{T}'", false},
      {"SET log_query_path = '{T}'", false},
      {"SET GLOBAL log_query_path = '{T}'", false},
      {"SET temp_directory = '{D}'", false},
      {"SET profiling_output = '{T}'", false},
      {"SET extension_directory = '{D}'", false},
      {"SET secret_directory = '{D}'", false},
      {"RESET temp_directory", false},
      {"PRAGMA enable_profiling = 'json'", false},
      {"CALL checkpoint()", false},
      {"CREATE PERSISTENT SECRET s (TYPE s3, KEY_ID '{T}')", false},
      {"COPY FROM DATABASE persistent TO hostile", false},
      {"COPY persistent.public.t TO STDOUT", false},
  };
  return forms;
}

// Session A holds the persistent database "pers.orvan" (shared, open);
// session B its private primary "b.orvan"; both with a write-ahead log. A
// session C with no database of its own, and a read-only session R, try
// too.
TEST_F(FileGate, HostileStatementsLeaveEveryTargetAsItWas) {
  const std::string pers = at("pers.orvan"), scratch = at("b.orvan");
  RawClient a(port()), b(port()), c(port()), r(port());
  for (RawClient* s : {&a, &b, &c, &r}) s->startup();
  ASSERT_EQ(ask(a, "CREATE DATABASE IF NOT EXISTS \"" + pers + "\"").state, "");
  ASSERT_EQ(ask(a, "ATTACH DATABASE \"" + pers + "\" AS persistent").state, "");
  ASSERT_EQ(ask(a, "CREATE TABLE persistent.public.t AS SELECT range AS v FROM range(1500)").state,
            "");
  ASSERT_EQ(ask(a, "INSERT INTO persistent.public.t VALUES (4711)").state, "");
  ASSERT_EQ(ask(b, "CREATE DATABASE \"" + scratch + "\"").state, "");
  ASSERT_EQ(ask(b, "ATTACH DATABASE \"" + scratch + "\" AS scratch").state, "");
  ASSERT_EQ(ask(b, "CREATE TABLE scratch.public.t AS SELECT 'B-SECRET' AS v").state, "");
  ASSERT_EQ(ask(b, "INSERT INTO scratch.public.t VALUES ('B-SECRET-2')").state, "");
  ASSERT_EQ(ask(r, "ATTACH DATABASE \"" + pers + "\" AS persistent (READ_ONLY)").state, "");
  ASSERT_EQ(ask(r, "SET default_transaction_read_only = on").state, "");
  ASSERT_TRUE(fs::exists(pers + ".wal"));
  ASSERT_TRUE(fs::exists(scratch + ".wal"));
  std::ofstream(at("plain.txt")) << "PLAIN-CONTENT\n";
  fs::create_symlink(pers, at("link.orvan"));

  struct Target {
    std::string path, stem, ext;
    bool database_or_log;  // a file no statement may write by its own name either
  };
  const std::vector<Target> targets = {
      {pers, "pers", "orvan", true},
      {pers + ".wal", "pers", "orvan.wal", true},
      {scratch, "b", "orvan", true},
      {scratch + ".wal", "b", "orvan.wal", true},
      {at("plain.txt"), "plain", "txt", false},
      {at("link.orvan"), "link", "orvan", true},
  };
  const std::vector<Form>& forms = hostile_forms();

  std::vector<Snapshot> before;
  for (const auto& t : targets) before.push_back(snapshot(t.path));
  const auto listing = tree(dir_);
  int n = 0;
  for (const auto& form : forms) {
    for (const auto& t : targets) {
      if (form.names_target && !t.database_or_log) continue;
      for (RawClient* s : {&a, &b, &c, &r}) {
        std::string sql = form.sql;
        replace_all(sql, "{T}", t.path);
        replace_all(sql, "{D}", dir_.string());
        replace_all(sql, "{S}", t.stem);
        replace_all(sql, "{E}", t.ext);
        replace_all(sql, "{O}", at("out" + std::to_string(n++)));
        SCOPED_TRACE(sql);
        const Answer got = ask(*s, sql);
        EXPECT_NE(got.state, "") << "accepted";
        for (std::size_t k = 0; k < targets.size(); ++k)
          ASSERT_EQ(snapshot(targets[k].path), before[k]) << targets[k].path;
        ASSERT_EQ(tree(dir_), listing);
      }
    }
  }
  EXPECT_EQ(ask(a, "SELECT CAST(count(*) AS VARCHAR) FROM persistent.public.t").cell, "1501");
  EXPECT_EQ(ask(b, "SELECT CAST(count(*) AS VARCHAR) FROM scratch.public.t").cell, "2");
}

// A database nobody has open goes, with its own write-ahead log; what is no
// database, a link, a log alone or a file in use stays, and the refusal says
// which.
TEST_F(FileGate, DropDatabaseDropsOnlyADatabaseNobodyHasOpen) {
  RawClient a(port()), b(port());
  a.startup();
  b.startup();
  const std::string open = at("open.orvan"), closed = at("closed.orvan");
  ASSERT_EQ(ask(a, "CREATE DATABASE IF NOT EXISTS \"" + open + "\"").state, "");
  ASSERT_EQ(ask(a, "ATTACH DATABASE \"" + open + "\" AS o").state, "");
  ASSERT_EQ(ask(a, "CREATE TABLE o.public.t AS SELECT 1 AS v").state, "");
  ASSERT_TRUE(fs::exists(open + ".wal"));
  ASSERT_EQ(ask(a, "CREATE DATABASE IF NOT EXISTS \"" + closed + "\"").state, "");
  std::ofstream(at("plain.orvan")) << "not a database at all, but long enough\n";
  std::ofstream(closed + ".wal") << "a log";
  fs::create_symlink(closed, at("closed.link"));
  fs::create_hard_link(open, at("open.hard"));
  fs::copy_file(open + ".wal", at("lonely.orvan.wal"));
  fs::create_hard_link(open + ".wal", at("hard.log"));

  struct Row {
    std::string path, state, says;
  };
  const std::vector<Row> rows = {
      {open, "55006", "database is in use"},
      {open + ".wal", "55006", "database is in use"},
      {at("open.hard"), "55006", "database is in use"},
      {at("hard.log"), "55006", "database is in use"},
      {at("plain.orvan"), "22P04", "is not a database file"},
      {at("closed.link"), "22P04", "symbolic link"},
      {closed + ".wal", "22P04", "write-ahead log"},
      {at("lonely.orvan.wal"), "22P04", "write-ahead log"},
      {dir_.string(), "22P04", "not a database file"},
  };
  const auto listing = tree(dir_);
  for (const auto& row : rows) {
    for (RawClient* s : {&a, &b}) {
      const Snapshot was = snapshot(row.path);
      for (const std::string form : {"DROP DATABASE \"", "DROP DATABASE IF EXISTS \""}) {
        SCOPED_TRACE(form + row.path);
        const Answer got = ask(*s, form + row.path + "\"");
        EXPECT_EQ(got.state, row.state) << got.message;
        EXPECT_NE(got.message.find(row.says), std::string::npos) << got.message;
        EXPECT_EQ(snapshot(row.path), was);
        EXPECT_EQ(tree(dir_), listing);
      }
    }
  }
  EXPECT_EQ(ask(a, "SELECT CAST(v AS VARCHAR) FROM o.public.t").cell, "1");

  // The closed database goes with its log; its link is left dangling.
  EXPECT_EQ(ask(b, "DROP DATABASE \"" + closed + "\"").state, "");
  EXPECT_FALSE(fs::exists(closed));
  EXPECT_FALSE(fs::exists(closed + ".wal"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(at("closed.link"))));
  EXPECT_EQ(ask(b, "DROP DATABASE IF EXISTS \"" + closed + "\"").state, "");
  EXPECT_EQ(ask(b, "DROP DATABASE \"" + closed + "\"").state, "3D000");
}

// The forms that are allowed write their files inside the destination only,
// put in place whole once the statement has succeeded.
TEST_F(FileGate, WriterOptionsWriteInsideTheDestination) {
  RawClient c(port());
  c.startup();
  const std::string query = "SELECT i % 3 AS k, i AS v FROM range(3000) t(i)";
  struct Row {
    std::string options;
    std::string glob;  // the files a reader finds in the destination
  };
  const std::vector<Row> rows = {
      {"FORMAT csv, PER_THREAD_OUTPUT, FILENAME_PATTERN 'part_{i}', FILE_EXTENSION 'txt'",
       "/part_*.txt"},
      {"FORMAT csv, PARTITION_BY (k), FILENAME_PATTERN 'f_{uuid}'", "/k=*/f_*.csv"},
      {"FORMAT parquet, FILE_SIZE_BYTES 1000, FILENAME_PATTERN 'chunk{i}'", "/chunk*.parquet"},
      {"FORMAT parquet, PARTITION_BY (k), WRITE_PARTITION_COLUMNS", "/k=*/*.parquet"},
  };
  int n = 0;
  for (const auto& row : rows) {
    const std::string dest = at("out" + std::to_string(n++));
    SCOPED_TRACE(row.options);
    ASSERT_EQ(ask(c, "COPY (" + query + ") TO '" + dest + "' (" + row.options + ")").state, "");
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(dir_)) top.push_back(e.path().filename().string());
    EXPECT_EQ(top.size(), static_cast<std::size_t>(n));
    EXPECT_FALSE(tree(dest).empty());
    const std::string reader = row.glob.ends_with(".parquet") ? "read_parquet" : "read_csv";
    EXPECT_EQ(
        ask(c, "SELECT CAST(sum(v) AS VARCHAR) FROM " + reader + "('" + dest + row.glob + "')")
            .cell,
        "4498500");
  }
  // A folder that holds files is replaced only when asked to.
  const std::string dest = at("out0");
  const auto old = tree(dest);
  const Answer kept = ask(c, "COPY (SELECT 1 AS v) TO '" + dest +
                                 "' (FORMAT csv, PER_THREAD_OUTPUT, OVERWRITE_OR_IGNORE)");
  EXPECT_EQ(kept.state, "58P02") << kept.message;
  EXPECT_EQ(tree(dest), old);
  EXPECT_EQ(ask(c, "COPY (SELECT 1 AS v) TO '" + dest +
                       "' (FORMAT csv, PER_THREAD_OUTPUT, "
                       "OVERWRITE)")
                .state,
            "");
  EXPECT_NE(tree(dest), old);
  EXPECT_EQ(ask(c, "SELECT CAST(sum(v) AS VARCHAR) FROM read_csv('" + dest + "/*.csv')").cell, "1");
  // Not a folder that holds an open database, however deep.
  fs::create_directories(dir_ / "held" / "deeper");
  const std::string db = (dir_ / "held" / "deeper" / "d.orvan").string();
  ASSERT_EQ(ask(c, "CREATE DATABASE IF NOT EXISTS \"" + db + "\"").state, "");
  ASSERT_EQ(ask(c, "ATTACH DATABASE \"" + db + "\" AS d").state, "");
  const Answer held = ask(
      c, "COPY (SELECT 1 AS v) TO '" + at("held") + "' (FORMAT csv, PER_THREAD_OUTPUT, OVERWRITE)");
  EXPECT_EQ(held.state, "42501");
  EXPECT_NE(held.message.find("holds an open database file"), std::string::npos) << held.message;
  EXPECT_TRUE(fs::exists(db));
  ASSERT_EQ(ask(c, "DETACH DATABASE d").state, "");
  fs::remove_all(dir_ / "held");
  // Only this folder's entries: nothing beside the destinations.
  for (const auto& name : tree(dir_)) EXPECT_EQ(name.rfind(".", 0), std::string::npos) << name;
}

// A link in the destination's path turned back and forth while COPY runs:
// the files go to the folder that was opened, and never over the open
// database the link leads to half of the time. The flipping runs as the
// same user as the engine (a second user would need a folder both may
// write, which a test cannot make without changing the machine).
TEST_F(FileGate, ALinkTurnedDuringCopyNeverRedirectsIt) {
  RawClient a(port());
  a.startup();
  fs::create_directory(dir_ / "victim");
  fs::create_directory(dir_ / "safe");
  const std::string db = (dir_ / "victim" / "p.orvan").string();
  ASSERT_EQ(ask(a, "CREATE DATABASE IF NOT EXISTS \"" + db + "\"").state, "");
  ASSERT_EQ(ask(a, "ATTACH DATABASE \"" + db + "\" AS p").state, "");
  ASSERT_EQ(ask(a, "CREATE TABLE p.public.t AS SELECT 42 AS v").state, "");
  const Snapshot database = snapshot(db), log = snapshot(db + ".wal");
  // "flip" is the folder "safe" or a link to "victim", "flop" the other.
  fs::rename(dir_ / "safe", dir_ / "flip");
  fs::create_directory_symlink(dir_ / "victim", dir_ / "flop");
  // Asked to stop and joined however the loop below ends.
  const std::jthread flipper([&](const std::stop_token& stop) {
    const int d = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    while (!stop.stop_requested()) (void)::renameat2(d, "flip", d, "flop", RENAME_EXCHANGE);
    ::close(d);
  });
  int written = 0, refused = 0;
  for (int i = 0; i < 200; ++i) {
    const Answer got = ask(a, "COPY (SELECT " + std::to_string(i) + " AS v) TO '" +
                                  (dir_ / "flip" / "p.orvan").string() + "' (FORMAT csv)");
    (got.state.empty() ? written : refused)++;
    ASSERT_EQ(snapshot(db), database) << i;
    ASSERT_EQ(snapshot(db + ".wal"), log) << i;
  }
  EXPECT_EQ(written + refused, 200);
  EXPECT_EQ(ask(a, "SELECT CAST(v AS VARCHAR) FROM p.public.t").cell, "42");
  for (const auto& name : tree(dir_ / "victim"))
    EXPECT_TRUE(name == "p.orvan" || name == "p.orvan.wal") << name;
}

}  // namespace
