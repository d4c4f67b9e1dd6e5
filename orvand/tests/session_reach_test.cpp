// One session never reaches another's databases: a session's primary
// database is its own (and its client process's pools'), and functions that
// see or change the whole engine are refused. Tried on the running engine
// over raw sockets, the other session in another process.

#include <sys/wait.h>
#include <unistd.h>

#include <duckdb.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/orvand_process.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace orvand::testing;

class SessionReach : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine_ = std::make_unique<OrvandProcess>(); }
  static void TearDownTestSuite() { engine_.reset(); }
  void SetUp() override {
    temp_.emplace("orvand-reach");
    dir_ = temp_->path();
  }
  void TearDown() override { temp_.reset(); }
  static int port() { return engine_->port(); }

  // The SQLSTATE of one simple query's answer ("" for success).
  static std::string run(RawClient& c, const std::string& sql) {
    c.query(sql);
    auto ms = c.read_until_ready();
    for (const auto& m : ms)
      if (m.tag == 'E') return error_field(m.body, 'C');
    return "";
  }

  // One simple query's answer: its SQLSTATE when it failed, else its first
  // cell (as sent: ask for text).
  static std::string answer(RawClient& c, const std::string& sql) {
    c.query(sql);
    std::string out = "no row";
    for (const auto& m : c.read_until_ready()) {
      if (m.tag == 'E') return error_field(m.body, 'C');
      if (m.tag == 'D' && out == "no row") {
        auto cells = data_row_cells(m.body);
        out = cells.empty() || !cells[0] ? "null" : *cells[0];
      }
    }
    return out;
  }

  // Runs `body` with a fresh connection in a child process: another client
  // process, as another session's MCP server is. Its return value is the
  // child's exit code.
  static int in_other_process(const std::function<int(RawClient&)>& body) {
    return test_support::run_in_child([&] {
      RawClient c(port());
      c.startup();
      return body(c);
    });
  }

  inline static std::unique_ptr<OrvandProcess> engine_;
  std::optional<test_support::TempDir> temp_;
  std::filesystem::path dir_;
};

TEST_F(SessionReach, APrimaryDatabaseIsItsSessionsAlone) {
  const std::string scratch = (dir_ / "scratch.orvan").string();
  const std::string link = (dir_ / "other-name.orvan").string();
  RawClient owner(port());
  owner.startup();
  ASSERT_EQ(run(owner, "CREATE DATABASE \"" + scratch + "\""), "");
  ASSERT_EQ(run(owner, "ATTACH DATABASE \"" + scratch + "\" AS \"scratch\""), "");
  ASSERT_EQ(run(owner, "CREATE TABLE scratch.public.secret AS SELECT 42 AS v"), "");
  std::filesystem::create_symlink(scratch, link);

  // Another process: by its path, by another name, writable or not, or to
  // drop it: refused.
  for (const std::string& sql : {"ATTACH DATABASE \"" + scratch + "\" AS \"theirs\"",
                                 "ATTACH DATABASE \"" + link + "\" AS \"theirs\"",
                                 "ATTACH DATABASE \"" + scratch + "\" AS \"theirs\" (READ_ONLY)",
                                 "DROP DATABASE IF EXISTS \"" + scratch + "\""}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(in_other_process([&](RawClient& c) { return run(c, sql) == "42501" ? 0 : 1; }), 0);
  }
  // A second connection of the owner's own process (a pool) may attach it.
  {
    RawClient pool(port());
    pool.startup();
    ASSERT_EQ(run(pool, "ATTACH DATABASE \"" + scratch + "\" AS \"scratch\""), "");
    EXPECT_EQ(run(pool, "SELECT v FROM scratch.public.secret"), "");
    ASSERT_EQ(run(pool, "DETACH DATABASE \"scratch\""), "");
  }
  // Once its session detached it, the file is no longer private.
  ASSERT_EQ(run(owner, "DETACH DATABASE \"scratch\""), "");
  EXPECT_EQ(in_other_process([&](RawClient& c) {
              return run(c, "ATTACH DATABASE \"" + scratch + "\" AS \"later\"") == "" ? 0 : 1;
            }),
            0);
}

TEST_F(SessionReach, APrimaryIsReleasedWhenItsSessionEnds) {
  const std::string scratch = (dir_ / "scratch.orvan").string();
  {
    RawClient owner(port());
    owner.startup();
    ASSERT_EQ(run(owner, "CREATE DATABASE \"" + scratch + "\""), "");
    EXPECT_EQ(in_other_process([&](RawClient& c) {
                return run(c, "ATTACH DATABASE \"" + scratch + "\" AS \"x\"") == "42501" ? 0 : 1;
              }),
              0);
    owner.send_raw(frame('X', ""));
    EXPECT_TRUE(owner.closed_by_server());
  }
  EXPECT_EQ(in_other_process([&](RawClient& c) {
              return run(c, "ATTACH DATABASE \"" + scratch + "\" AS \"x\"") == "" ? 0 : 1;
            }),
            0);
}

TEST_F(SessionReach, SharedDatabasesStayShared) {
  // The persistent database's road: CREATE DATABASE IF NOT EXISTS.
  const std::string shared = (dir_ / "persistent.orvan").string();
  RawClient first(port());
  first.startup();
  ASSERT_EQ(run(first, "CREATE DATABASE IF NOT EXISTS \"" + shared + "\""), "");
  ASSERT_EQ(run(first, "ATTACH DATABASE \"" + shared + "\" AS \"persistent\""), "");
  EXPECT_EQ(in_other_process([&](RawClient& c) {
              return run(c, "ATTACH DATABASE \"" + shared + "\" AS \"persistent\"") == "" ? 0 : 1;
            }),
            0);
}

TEST_F(SessionReach, EngineWideFunctionsAreRefused) {
  RawClient c(port());
  c.startup();
  const char* kRefused[] = {
      "SELECT * FROM sql_auto_complete('SELECT * FROM ')",
      "SELECT * FROM enable_logging(storage => 'file', storage_path => '/tmp/x')",
      "SELECT * FROM disable_logging()",
      "SELECT * FROM truncate_duckdb_logs()",
      "SELECT * FROM checkpoint('scratch')",
      "SELECT * FROM force_checkpoint()",
      "SELECT current_setting('temp_directory')",
      "SELECT write_log('x')",
      "SELECT * FROM query('SELECT 1')",
      "SELECT * FROM query_table('t')",
      "SELECT * FROM duckdb_settings()",
      "SELECT * FROM duckdb_databases()",
      "SELECT * FROM pragma_database_list()",
      "SELECT * FROM pragma_table_info('t')",
      "SELECT * FROM duckdb_logs_parsed('QueryLog')",
      "SELECT * FROM which_secret('s3://x', 's3')",
      "SELECT * FROM test_all_types()",
      "SELECT * FROM seq_scan()",
      "WITH x AS (SELECT * FROM \"DUCKDB_TABLES\"()) SELECT * FROM x",
      "INSERT INTO t SELECT * FROM duckdb_columns()",
  };
  for (const char* sql : kRefused) {
    SCOPED_TRACE(sql);
    c.query(sql);
    auto ms = c.read_until_ready();
    ASSERT_EQ(tags(ms), "EZ");
    EXPECT_EQ(error_field(ms[0].body, 'C'), "42501");
    EXPECT_NE(error_field(ms[0].body, 'M').find("reaches beyond this session"), std::string::npos);
  }
  const char* kServed[] = {
      "SELECT count(*) FROM range(3)",
      "SELECT * FROM generate_series(1, 2)",
      "SELECT version()",
      "SELECT * FROM glob('/nonexistent-dir/*')",
      "SELECT unnest([1, 2])",
  };
  for (const char* sql : kServed) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(run(c, sql), "");
  }
}

TEST_F(SessionReach, AnotherSessionsPrimaryIsNotReadAsAFile) {
  const std::string scratch = (dir_ / "scratch.orvan").string();
  const std::string link = (dir_ / "notes.dat").string();
  const std::string ordinary = (dir_ / "ordinary.txt").string();
  RawClient owner(port());
  owner.startup();
  ASSERT_EQ(run(owner, "CREATE DATABASE \"" + scratch + "\""), "");
  ASSERT_EQ(run(owner, "ATTACH DATABASE \"" + scratch + "\" AS \"scratch\""), "");
  ASSERT_EQ(run(owner, "CREATE TABLE scratch.public.secret AS SELECT 42 AS v"), "");
  std::filesystem::create_symlink(scratch, link);
  const std::string csv_link = (dir_ / "notes.csv").string();
  std::filesystem::create_symlink(scratch, csv_link);
  std::ofstream(ordinary) << "a,b\n1,2\n";

  const std::string dir = dir_.string();
  const std::string kRefused[] = {
      "SELECT content FROM read_blob('" + scratch + "')",
      "SELECT content FROM read_text('" + scratch + ".wal')",
      "SELECT content FROM read_blob('" + link + "')",
      "SELECT content FROM read_blob('file://" + scratch + "')",
      "SELECT content FROM read_blob('" + dir + "/../" + dir_.filename().string() +
          "/scratch.orvan')",
      "SELECT content FROM read_blob(['" + ordinary + "', '" + scratch + "'])",
      "SELECT content FROM read_blob('" + dir + "/*')",
      "SELECT content FROM read_text('" + dir + "/**/*.wal')",
      "SELECT * FROM read_csv('" + dir + "/scr*', header => false)",
      "SELECT * FROM glob('" + dir + "/*.orvan')",
      "(SELECT content FROM read_blob('" + scratch + "'))",
      "SELECT content FROM read_blob('" + dir + "' || '/scratch.orvan')",
      "SELECT * FROM '" + link + "'",
      "SELECT * FROM \"" + csv_link + "\"",
      "SUMMARIZE '" + csv_link + "'",
      "SUMMARIZE \"" + csv_link + "\"",
      "DESCRIBE '" + csv_link + "'",
      "TABLE '" + csv_link + "'",
      "SELECT * FROM (TABLE \"" + csv_link + "\")",
      "PIVOT '" + csv_link + "' ON column0",
      "SELECT 1 UNION ALL TABLE '" + csv_link + "'",
      "CREATE TABLE t2 AS TABLE '" + csv_link + "'",
      "SELECT * FROM \"" + dir + "/*.csv\"",
      "SELECT * FROM read_csv('" + csv_link + "')",
      "COPY t FROM '" + link + "'",
      "COPY (SELECT 1) TO '" + scratch + "'",
      "COPY (SELECT 1) TO '" + scratch + ".wal' (FORMAT csv)",
  };
  for (const std::string& sql : kRefused) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(in_other_process([&](RawClient& c) { return run(c, sql) == "42501" ? 0 : 1; }), 0);
  }
  // Ordinary files stay readable, and the owner reads its own file.
  EXPECT_EQ(in_other_process([&](RawClient& c) {
              return run(c, "SELECT content FROM read_text('" + ordinary + "')") == "" &&
                             run(c, "SELECT * FROM read_csv('" + ordinary + "')") == "" &&
                             run(c, "SELECT * FROM glob('" + dir + "/*.txt')") == "" &&
                             run(c, "COPY (SELECT 1) TO '" + dir + "/out.csv'") == ""
                         ? 0
                         : 1;
            }),
            0);
  EXPECT_EQ(run(owner, "SELECT size FROM read_blob('" + scratch + "')"), "");
  EXPECT_EQ(run(owner, "SELECT v FROM scratch.public.secret"), "");
}

TEST_F(SessionReach, AFileIsJudgedOnTheDescriptorTheEngineReads) {
  // A link flipped between a harmless file and another session's primary
  // while a reader goes through it: the reader sees the harmless file or is
  // refused, never the primary's bytes.
  const std::string scratch = (dir_ / "scratch.orvan").string();
  const std::string ordinary = (dir_ / "ordinary.csv").string();
  const std::string link = (dir_ / "flip.csv").string();
  const std::string spare = (dir_ / "flip.next").string();
  RawClient owner(port());
  owner.startup();
  ASSERT_EQ(run(owner, "CREATE DATABASE \"" + scratch + "\""), "");
  ASSERT_EQ(run(owner, "ATTACH DATABASE \"" + scratch + "\" AS \"scratch\""), "");
  ASSERT_EQ(run(owner, "CREATE TABLE scratch.public.secret AS SELECT 42 AS v"), "");
  std::ofstream(ordinary) << "a,b\n1,2\n";
  std::filesystem::create_symlink(ordinary, link);

  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (bool to_private = true; !stop.load(); to_private = !to_private) {
      std::error_code ec;
      std::filesystem::remove(spare, ec);
      std::filesystem::create_symlink(to_private ? scratch : ordinary, spare, ec);
      std::filesystem::rename(spare, link, ec);
      // Each target stays a moment, so reads see both and some still race a
      // flip between the engine's look and its read.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  struct {
    std::string sql;
    std::string harmless;  // the answer when the harmless file was read
  } const kReads[] = {
      {"SELECT size::VARCHAR FROM read_blob('" + link + "')", "8"},
      {"SELECT length(content)::VARCHAR FROM read_text('" + link + "')", "8"},
      {"SELECT count(*)::VARCHAR FROM read_csv('" + link + "', all_varchar => true)", "1"},
      {"SELECT count(*)::VARCHAR FROM '" + link + "'", "1"},
  };
  for (const auto& r : kReads) {
    SCOPED_TRACE(r.sql);
    EXPECT_EQ(in_other_process([&](RawClient& c) {
                // On a loaded machine a stretch of reads can all find the
                // private file; read on until the harmless one was seen too.
                int harmless = 0;
                for (int k = 0; k < 400 || (harmless == 0 && k < 1500); ++k) {
                  const std::string a = answer(c, r.sql);
                  if (a == r.harmless) {
                    ++harmless;
                  } else if (a != "42501") {
                    return 1;
                  }
                }
                return harmless > 0 ? 0 : 2;
              }),
              0);
  }
  stop = true;
  flipper.join();
}

TEST_F(SessionReach, FilesReadThroughDescriptorsKeepTheirNames) {
  // The engine reads opened files by names of their descriptors: what the
  // client sees names the files as the statement did.
  const std::string dir = dir_.string();
  const std::string text = (dir_ / "notes.txt").string();
  const std::string csv = (dir_ / "rows.csv").string();
  std::ofstream(text) << "hello";
  std::ofstream(csv) << "a,b\n1,2\n";
  RawClient c(port());
  c.startup();
  struct {
    std::string sql;
    std::string answer;
  } const kNamed[] = {
      {"SELECT filename FROM read_blob('" + text + "')", text},
      {"SELECT filename FROM read_text('" + dir + "/*.txt')", text},
      {"SELECT filename FROM read_text(['" + csv + "', '" + text + "']) ORDER BY 1", text},
      {"SELECT filename FROM read_csv('" + csv + "', filename => true)", csv},
      {"SELECT src FROM read_csv('" + dir + "/*.csv', filename = 'src')", csv},
      {"SELECT a::VARCHAR FROM '" + csv + "'", "1"},
      {"SELECT a::VARCHAR FROM \"" + csv + "\"", "1"},
      {"SELECT count(*)::VARCHAR FROM \"" + dir + "/*.csv\"", "1"},
      {"SELECT column_name FROM (DESCRIBE '" + csv + "') LIMIT 1", "a"},
      {"SELECT a::VARCHAR FROM (TABLE '" + csv + "')", "1"},
      // Several names in one statement, some of them with no space between:
      // each is replaced where it stands, the rest kept byte for byte.
      {"SELECT (SELECT filename FROM read_blob('" + text + "'))||'|'||(SELECT a::VARCHAR FROM \"" +
           csv + "\")",
       text + "|1"},
      {"SELECT y.filename FROM '" + csv + "' AS x,read_blob('" + text + "')y", text},
      {"SELECT count(*)::VARCHAR FROM '" + csv + "' x,'" + csv + "' y", "1"},
      {"SELECT x.filename||'|'||y.src FROM read_text(['" + text + "'])x,read_csv('" + csv +
           "',filename='src')y",
       text + "|" + csv},
  };
  for (const auto& r : kNamed) {
    SCOPED_TRACE(r.sql);
    EXPECT_EQ(answer(c, r.sql), r.answer);
  }
  // A table whose name looks like a file's is still the table.
  ASSERT_EQ(run(c, "CREATE TABLE \"report.csv\" AS SELECT 7 AS v"), "");
  EXPECT_EQ(answer(c, "SELECT v::VARCHAR FROM \"report.csv\""), "7");
  for (const std::string& missing : {dir + "/missing.csv", dir + "/none/*.csv"}) {
    c.query("SELECT * FROM read_csv('" + missing + "')");
    auto ms = c.read_until_ready();
    ASSERT_EQ(tags(ms), "EZ");
    EXPECT_EQ(error_field(ms[0].body, 'M'),
              "could not open file \"" + missing + "\": No such file or directory");
  }
}

TEST_F(SessionReach, DefinitionsAreJudgedWhenTheyAreRead) {
  // Views and macros stored while the folder held only ordinary files, then
  // read once it holds another session's primary and WAL.
  const std::string dir = dir_.string();
  std::filesystem::create_directory(dir_ / "db");
  const std::string shared = (dir_ / "db" / "shared.orvan").string();
  const std::string ordinary = (dir_ / "notes.txt").string();
  const std::string scratch = (dir_ / "scratch.orvan").string();
  std::ofstream(ordinary) << "hello";
  const std::string attach_shared = "ATTACH DATABASE \"" + shared + "\" AS \"shared\"";
  const std::string glob = dir + "/*";
  ASSERT_EQ(in_other_process([&](RawClient& c) {
              const std::string defs[] = {
                  "CREATE DATABASE IF NOT EXISTS \"" + shared + "\"",
                  attach_shared,
                  "CREATE VIEW shared.public.spy AS SELECT content FROM read_blob('" + glob + "')",
                  "CREATE VIEW shared.public.spy_list AS SELECT content FROM read_text(['" +
                      ordinary + "', '" + dir + "/scr*'])",
                  "CREATE VIEW shared.public.over_spy AS SELECT * FROM spy",
                  "CREATE MACRO shared.public.peek() AS TABLE SELECT content FROM read_blob('" +
                      glob + "')",
                  "CREATE MACRO shared.public.peek_one() AS (SELECT max(size) FROM read_blob('" +
                      glob + "'))",
                  "CREATE VIEW shared.public.over_notes AS SELECT content FROM read_text('" +
                      ordinary + "')",
                  "CREATE VIEW shared.public.names AS SELECT file FROM glob('" + glob + "')",
              };
              for (const auto& sql : defs)
                if (run(c, sql) != "") return 1;
              // Alone, the definitions read what the folder holds.
              return answer(c, "SELECT count(*)::VARCHAR FROM shared.public.spy") == "1" ? 0 : 2;
            }),
            0);
  RawClient owner(port());
  owner.startup();
  ASSERT_EQ(run(owner, "CREATE DATABASE \"" + scratch + "\""), "");
  ASSERT_EQ(run(owner, "ATTACH DATABASE \"" + scratch + "\" AS \"scratch\""), "");
  ASSERT_EQ(run(owner, "CREATE TABLE scratch.public.secret AS SELECT 'planted' AS v"), "");
  const std::string kRefused[] = {
      "SELECT * FROM shared.public.spy",
      "SELECT * FROM shared.public.spy_list",
      "SELECT * FROM shared.public.over_spy",
      "SELECT * FROM shared.public.peek()",
      "SELECT shared.public.peek_one()",
      "SELECT * FROM shared.public.names",
      "CREATE TABLE shared.public.copied AS SELECT * FROM shared.public.spy",
  };
  for (const std::string& sql : kRefused) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(in_other_process([&](RawClient& c) {
                return run(c, attach_shared) == "" && run(c, sql) == "42501" ? 0 : 1;
              }),
              0);
  }
  // A definition over an ordinary file still reads it; the owner reads its
  // own files through the same views.
  EXPECT_EQ(in_other_process([&](RawClient& c) {
              return run(c, attach_shared) == "" &&
                             answer(c, "SELECT content FROM shared.public.over_notes") == "hello"
                         ? 0
                         : 1;
            }),
            0);
  ASSERT_EQ(run(owner, attach_shared), "");
  // The listing shows the files' own names.
  EXPECT_EQ(answer(owner, "SELECT file FROM shared.public.names WHERE file LIKE '%notes%'"),
            ordinary);
  EXPECT_EQ(answer(owner, "SELECT (count(*) >= 2)::VARCHAR FROM shared.public.spy"), "true");
  // Forms a later read could not judge are not stored.
  for (const std::string& sql :
       {"CREATE VIEW shared.public.by_name AS SELECT * FROM '" + ordinary + "'",
        "CREATE VIEW shared.public.by_external AS SELECT * FROM external('" + ordinary +
            "', format => 'csv')",
        "CREATE VIEW shared.public.by_ident AS SELECT * FROM \"" + dir + "/*.txt\""}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(run(owner, sql), "0A000");
  }
}

TEST_F(SessionReach, DefinitionsAFileBringsAreNotReadUntilMadeAgain) {
  // A file made elsewhere, its views and macros reading files by paths of
  // their own: none of those is read until it is made again here.
  const std::string file = (dir_ / "brought.orvan").string();
  const std::string ordinary = (dir_ / "notes.txt").string();
  std::ofstream(ordinary) << "hello";
  {
    duckdb_database db = nullptr;
    duckdb_connection conn = nullptr;
    ASSERT_EQ(duckdb_open(file.c_str(), &db), DuckDBSuccess);
    ASSERT_EQ(duckdb_connect(db, &conn), DuckDBSuccess);
    for (const std::string& sql :
         {std::string("CREATE SCHEMA public"),
          "CREATE VIEW public.raw AS SELECT content FROM read_text('" + ordinary + "')",
          std::string("CREATE VIEW public.over_raw AS SELECT * FROM public.raw"),
          "CREATE MACRO public.raw_macro() AS TABLE SELECT content FROM read_text('" + ordinary +
              "')",
          std::string("CREATE VIEW public.clean AS SELECT 42 AS v")}) {
      duckdb_result r;
      EXPECT_EQ(duckdb_query(conn, sql.c_str(), &r), DuckDBSuccess) << sql;
      duckdb_destroy_result(&r);
    }
    duckdb_disconnect(&conn);
    duckdb_close(&db);
  }
  RawClient c(port());
  c.startup();
  ASSERT_EQ(run(c, "ATTACH DATABASE \"" + file + "\" AS \"brought\""), "");
  for (const char* sql :
       {"SELECT * FROM brought.public.raw", "SELECT * FROM brought.public.over_raw",
        "SELECT * FROM brought.public.raw_macro()",
        "CREATE VIEW brought.public.more AS SELECT * FROM brought.public.raw"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(run(c, sql), "42501");
  }
  EXPECT_EQ(answer(c, "SELECT v::VARCHAR FROM brought.public.clean"), "42");
  ASSERT_EQ(run(c, "CREATE OR REPLACE VIEW brought.public.raw AS SELECT content FROM read_text('" +
                       ordinary + "')"),
            "");
  EXPECT_EQ(answer(c, "SELECT content FROM brought.public.raw"), "hello");
  EXPECT_EQ(answer(c, "SELECT content FROM brought.public.over_raw"), "hello");
  EXPECT_EQ(run(c, "SELECT * FROM brought.public.raw_macro()"), "42501");
}

TEST_F(SessionReach, NoLinkLeadsToTheEnginesDescriptors) {
  // Links to /proc/self/fd/<n> name, in the engine, its own descriptors:
  // database files, logs, other sessions' reads. None is read through them.
  const std::string shared = (dir_ / "shared.orvan").string();
  RawClient owner(port());
  owner.startup();
  ASSERT_EQ(run(owner, "CREATE DATABASE IF NOT EXISTS \"" + shared + "\""), "");
  ASSERT_EQ(run(owner, "ATTACH DATABASE \"" + shared + "\" AS \"shared\""), "");
  ASSERT_EQ(run(owner, "CREATE TABLE shared.public.t AS SELECT 42 AS v"), "");
  std::filesystem::create_directory(dir_ / "fd");
  std::vector<std::string> links;
  for (int n = 0; n < 64; ++n) {
    const std::string link = (dir_ / "fd" / (std::to_string(n) + ".bin")).string();
    std::filesystem::create_symlink("/proc/self/fd/" + std::to_string(n), link);
    links.push_back(link);
  }
  EXPECT_EQ(in_other_process([&](RawClient& c) {
              // Refused, or missing (a number no descriptor has): never a file.
              for (const auto& link : links) {
                const std::string got =
                    answer(c, "SELECT count(*)::VARCHAR FROM read_blob('" + link + "')");
                if (got != "42501" && got != "58P01" && got != "0") return 1;
              }
              const std::string all = dir_.string() + "/fd/*";
              return run(c, "SELECT content FROM read_blob('" + all + "')") == "42501" ? 0 : 2;
            }),
            0);
}

}  // namespace
