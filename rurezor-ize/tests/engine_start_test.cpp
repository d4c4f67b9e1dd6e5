/*
 * Starts real engine servers and follows them through their life: folders and logs made at the
 * start, data found again by a later session, a killed server, and starts that must fail with a
 * particular error code. Helpers give each test a temporary folder and put environment variables
 * back at the end of a scope, because the server's location and the home folder are read from the
 * environment. The remaining tests check the small helpers for catalog memory, paths, log files
 * and table names.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/engine.hpp"
#include "engine_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace rurezor::engine;
using rurezor::engine::testing::exec;
using rurezor::engine::testing::query;
using rurezor::engine::testing::test_log_dir;
using rurezor::errors::ErrorCode;

// A temporary folder removed at the end of the test.
struct TempDir {
  fs::path path;
  // The process id separates parallel runs and the counter separates folders within one run.
  // Anything left under the same name by an earlier process is removed first.
  TempDir() {
    path = fs::temp_directory_path() /
           ("ws-engine-test-" + std::to_string(::getpid()) + "-" + std::to_string(next()++));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() {
    // The error code overload is used because an exception leaving a destructor would end the
    // program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  static int& next() {
    static int n = 0;
    return n;
  }
};

// Sets an environment variable for the length of a scope.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  // Saves the present value before changing it. Passing nullopt removes the variable for the
  // scope, which is different from setting it to an empty string.
  ScopedEnv(std::string n, std::optional<std::string> value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

// Without an argument the engine has no persistent database. A failed start is recorded and gives
// null, so callers must assert the result.
std::unique_ptr<Engine> start(std::optional<fs::path> persistent = std::nullopt) {
  auto e = Engine::start(std::move(persistent), test_log_dir(),
                         rurezor::engine::EngineLaunch::PrivateServer);
  EXPECT_TRUE(e) << (e ? "" : e.error().display());
  return e ? std::move(*e) : nullptr;
}

TEST(EngineStart, EphemeralOnlyEngineCreatesAndRemovesItsFolder) {
  auto engine = start();
  ASSERT_TRUE(engine);
  // Copied rather than referenced, since the path is needed after the engine is gone to check that
  // its folder went too.
  const fs::path dir = engine->ephemeral_dir();
  EXPECT_EQ(engine->scratch_path().filename(), "scratch.orvan");
  EXPECT_TRUE(fs::exists(engine->scratch_path()));
  EXPECT_TRUE(
      dir.filename().string().starts_with("rurezor-ize-" + std::to_string(::getpid()) + "-"));
  // The log folder is the one the session handed over.
  EXPECT_EQ(engine->log_dir(), test_log_dir());
  EXPECT_EQ(engine->primary_alias(), "scratch");
  EXPECT_FALSE(engine->daemon_mode());
  EXPECT_TRUE(engine->orvand_running());
  auto endpoint = engine->endpoint();
  ASSERT_TRUE(endpoint) << endpoint.error().display();
  EXPECT_NE(endpoint->find(':'), std::string::npos);
  // Unqualified names reach the primary.
  exec(*engine, "CREATE TABLE start_t (a BIGINT)");
  auto tables = engine->list_tables_of_schema("public");
  ASSERT_TRUE(tables);
  EXPECT_NE(std::find(tables->begin(), tables->end(), "start_t"), tables->end());
  // The engine server writes its log into the log directory.
  const auto orvand_log = engine->latest_orvand_log();
  ASSERT_TRUE(orvand_log.has_value());
  EXPECT_EQ(orvand_log->parent_path(), test_log_dir());
  engine.reset();
  EXPECT_FALSE(fs::exists(dir));
}

// Both engines are alive at once, so they must differ in folder and in endpoint. The numbers
// follow directly on each other because nothing else in this process starts an engine in between.
TEST(EngineStart, EachStartGetsTheNextFolderNumber) {
  auto first = start();
  auto second = start();
  ASSERT_TRUE(first && second);
  auto number = [](const fs::path& dir) {
    const std::string name = dir.filename().string();
    return std::stoull(name.substr(name.rfind('-') + 1));
  };
  EXPECT_EQ(number(second->ephemeral_dir()), number(first->ephemeral_dir()) + 1);
  EXPECT_NE(first->endpoint().value(), second->endpoint().value());
}

TEST(EngineStart, PersistentDatabaseIsCreatedAttachedAndPrimaryStaysFirst) {
  TempDir tmp;
  // Neither "nested" nor "dir" exists yet, so the start has to create the parents as well as the
  // database.
  const fs::path db = tmp.path / "nested" / "dir" / "work.orvan";
  {
    auto engine = start(db);
    ASSERT_TRUE(engine);
    EXPECT_TRUE(fs::exists(db.parent_path()));
    EXPECT_EQ(engine->persistent_path(), db);
    EXPECT_EQ(engine->log_dir(), test_log_dir());
    exec(*engine, "CREATE TABLE \"persistent\".\"public\".\"kept\" (a BIGINT)");
    exec(*engine, "INSERT INTO \"persistent\".\"public\".\"kept\" VALUES (7)");
    // Unqualified creation lands in the primary, not in the persistent database.
    exec(*engine, "CREATE TABLE only_scratch (a BIGINT)");
    auto persistent_tables = query(
        *engine,
        "SELECT tablename FROM \"persistent\".pg_catalog.pg_tables WHERE schemaname = 'public'");
    // The flag guards against an empty listing, which would pass the check on only_scratch without
    // proving anything.
    bool saw_kept = false;
    for (const auto& row : persistent_tables) {
      EXPECT_NE(row["tablename"], "only_scratch");
      saw_kept = saw_kept || row["tablename"] == "kept";
    }
    EXPECT_TRUE(saw_kept);
  }
  EXPECT_TRUE(fs::exists(db));
  // A second session finds the data again (no CREATE DATABASE for an existing file).
  auto again = start(db);
  ASSERT_TRUE(again);
  auto rows = query(*again, "SELECT a FROM \"persistent\".\"public\".\"kept\"");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["a"], 7);
}

TEST(EngineStart, StartsAgainAfterTheEngineServerWasLost) {
  auto engine = start();
  ASSERT_TRUE(engine);
  const fs::path dir = engine->ephemeral_dir();
  ASSERT_NE(engine->process(), nullptr);
  const auto pid = engine->process()->pid();
  ASSERT_TRUE(pid);
  // SIGKILL can't be caught, so the server gets no chance to close its connections in an orderly
  // way.
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  auto failed = engine->query_json("SELECT 1 AS one");
  // The signal may take effect a moment after kill returns, so a query can still succeed. It is
  // repeated up to 50 times until one fails, and that failure must be reported as a lost
  // connection.
  for (int i = 0; i < 50 && failed; ++i) {
    failed = engine->query_json("SELECT 1 AS one");
    if (!failed) break;
  }
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::ConnectionLost) << failed.error().display();
  // Shutting down must still remove the folder although the server is already dead, and a fresh
  // engine must then work.
  engine.reset();
  EXPECT_FALSE(fs::exists(dir));
  auto next = start();
  ASSERT_TRUE(next);
  auto rows = query(*next, "SELECT 1 AS one");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["one"], 1);
}

TEST(EngineStart, MissingEngineServerIsOrvandNotFound) {
  ScopedEnv path("ORVAND_PATH", "/nonexistent/orvand-missing");
  auto e =
      Engine::start(std::nullopt, test_log_dir(), rurezor::engine::EngineLaunch::PrivateServer);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code, ErrorCode::OrvandNotFound) << e.error().display();
}

// An engine that is there but fails is not a missing engine, whatever its
// path or its failure's text names.
TEST(EngineStart, EngineServerFailingForAnotherReasonIsInternalError) {
  TempDir dir;
  // The folder's name contains "orvand" on purpose, so that text appears in the path of both
  // failing programs and must not lead to OrvandNotFound.
  const fs::path tools = dir.path / "orvand-tools";
  fs::create_directories(tools);
  // The first program runs but exits at once with status 3. The second exists without execute
  // permission, so it can't be started at all.
  const struct {
    const char* name;
    const char* file;
    const char* text;
    fs::perms perms;
  } cases[] = {
      {"ends while starting", "engine", "#!/bin/sh\nexit 3\n", fs::perms::owner_all},
      {"cannot be run", "orvand", "not a program", fs::perms::owner_read | fs::perms::owner_write},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path exe = tools / c.file;
    { std::ofstream(exe) << c.text; }
    // Comes after the inner block has closed the file: a program still open for writing may be
    // refused when it is run. Replacing the mode leaves the second file with no execute bit.
    fs::permissions(exe, c.perms, fs::perm_options::replace);
    ScopedEnv path("ORVAND_PATH", exe.string());
    auto e =
        Engine::start(std::nullopt, test_log_dir(), rurezor::engine::EngineLaunch::PrivateServer);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code, ErrorCode::InternalError) << e.error().display();
  }
}

// The first argument is the key under which the answer is kept, compared without regard to case;
// the second names the database to look in.
TEST(EngineCatalogMemory, RemembersNegativeAnswersPerLowerCaseKey) {
  auto engine = start();
  ASSERT_TRUE(engine);
  auto first = engine->table_catalog_exists("Scratch", "scratch");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_FALSE(*first);
  // Makes the remembered answer out of date, so that a false below can only come from memory.
  // Forgetting the key then lets the next call find the table.
  exec(*engine, "CREATE TABLE _table_catalog (table_name TEXT)");
  // Remembered: no new query, the answer stays false.
  EXPECT_FALSE(engine->table_catalog_exists("SCRATCH", "scratch").value());
  engine->forget_catalog("scratch");
  EXPECT_TRUE(engine->table_catalog_exists("scratch", "scratch").value());
  // Stores a positive answer by hand. The lookup then succeeds with an alias that names no
  // database, which shows that memory is consulted first.
  engine->remember_catalog("Other");
  EXPECT_TRUE(engine->table_catalog_exists("other", "no_such_alias").value());
}

TEST(ExpandHome, OnlyTildeSlashIsExpanded) {
  // The three variables are cleared first, so that values from the machine running the test can't
  // take precedence over HOME.
  ScopedEnv profile("USERPROFILE", std::nullopt);
  ScopedEnv drive("HOMEDRIVE", std::nullopt);
  ScopedEnv hpath("HOMEPATH", std::nullopt);
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(expand_home("~/db/w.orvan"), fs::path("/home/u/db/w.orvan"));
  // A lone tilde and the ~bob form are returned unchanged; no other user's home is looked up.
  EXPECT_EQ(expand_home("~"), fs::path("~"));
  EXPECT_EQ(expand_home("~bob/x"), fs::path("~bob/x"));
  EXPECT_EQ(expand_home("/abs/x"), fs::path("/abs/x"));
  {
    // USERPROFILE wins although HOME is still set by the outer scope.
    ScopedEnv p("USERPROFILE", "/profile");
    EXPECT_EQ(expand_home("~/x"), fs::path("/profile/x"));
  }
  {
    // An empty USERPROFILE is passed over, and the next choice joins HOMEDRIVE and HOMEPATH:
    // /drive and /users/x give /drive/users/x, again ahead of HOME.
    ScopedEnv p("USERPROFILE", "");
    ScopedEnv d("HOMEDRIVE", "/drive");
    ScopedEnv h("HOMEPATH", "/users/x");
    EXPECT_EQ(expand_home("~/db/w.orvan"), fs::path("/drive/users/x/db/w.orvan"));
  }
  {
    ScopedEnv none("HOME", std::nullopt);
    // With no home to be found the path comes back with its tilde, not as an error.
    EXPECT_EQ(expand_home("~/db/w.orvan"), fs::path("~/db/w.orvan"));
  }
}

// Drops the last extension alone, so sales.db.orvan keeps its inner dot. A path without a file
// name falls back to scratch.
TEST(AliasOfPath, StemOrScratch) {
  EXPECT_EQ(alias_of_path("/t/x/scratch.orvan"), "scratch");
  EXPECT_EQ(alias_of_path("/t/x/sales.db.orvan"), "sales.db");
  EXPECT_EQ(alias_of_path("/"), "scratch");
}

TEST(OrvandLogFiles, PrefixIsCaseSensitiveAndExtensionIsNot) {
  TempDir tmp;
  // One name is accepted and four each miss by one point: the wrong extension, a prefix in
  // capitals, no extension, and a prefix one letter short.
  for (const char* name : {"orvand_1.LOG", "orvand-old.txt", "ORVAND_2.log", "orvand", "orvan.log"})
    std::ofstream(tmp.path / name) << "x";
  std::vector<std::string> accepted;
  for (const auto& entry : fs::directory_iterator(tmp.path))
    if (auto found = is_orvand_log_file(entry))
      accepted.push_back(found->second.filename().string());
  EXPECT_EQ(accepted, std::vector<std::string>{"orvand_1.LOG"});
}

// The prefix includes the closing underscore. The bare "_orvandb" therefore stays, while
// "_orvandb_", which is nothing but the prefix, is dropped. The order of the kept names is
// unchanged.
TEST(FilterInternalTables, DropsPrefixedNamesOnly) {
  EXPECT_EQ(filter_internal_tables(
                {"a", "_orvandb_saved_queries", "_orvandb", "_table_catalog", "_orvandb_"}),
            (std::vector<std::string>{"a", "_orvandb", "_table_catalog"}));
}

}  // namespace
