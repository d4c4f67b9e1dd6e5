// The attachment registry against the real engine server: alias rules, create,
// read-only enforcement, detach and replay on a new engine.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <set>

#include "attach/attach_registry.hpp"
#include "attach_catalog_support.hpp"
#include "server/tools/attach_tools.hpp"
#include "table_catalog/table_catalog.hpp"

namespace rurezor {
namespace {

using errors::ErrorCode;
using testing::exec;
using testing::FreshDir;
using testing::rows;
namespace fs = std::filesystem;

// Walks a table of aliases through validate_alias. A case without a message must pass, the others
// must fail with InvalidArgument and exactly the wording given. The lengths stand on both sides of
// the limit: 63 characters pass, 64 and 0 do not. "LoCaL" shows that the reserved word is matched
// whatever its letter case, "local2" that a longer name starting with it is free.
TEST(AttachAlias, Rules) {
  struct Case {
    std::string alias;
    std::optional<std::string> message;
  };
  // The accented aliases are UTF-8, two bytes to the letter. The message has to quote the whole
  // letter: for "t\xC3\xA9" it names \xC3\xA9, since the first byte alone would leave broken text
  // in the error.
  const Case cases[] = {
      {"LoCaL",
       "'local' is reserved for the primary workspace and cannot be used as an attach alias."},
      {"local2", std::nullopt},
      {"", "Alias must be 1..=63 characters"},
      {std::string(64, 'a'), "Alias must be 1..=63 characters"},
      {std::string(63, 'a'), std::nullopt},
      {"1abc", "Alias '1abc' must start with a letter or underscore"},
      {"a-b", "Alias 'a-b' contains invalid character '-'. Allowed: [A-Za-z_][A-Za-z0-9_]{0,62}"},
      {"\xC3\xA9t\xC3\xA9", "Alias '\xC3\xA9t\xC3\xA9' must start with a letter or underscore"},
      {"t\xC3\xA9",
       "Alias 't\xC3\xA9' contains invalid character '\xC3\xA9'. Allowed: "
       "[A-Za-z_][A-Za-z0-9_]{0,62}"},
      {"_Sales_2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    auto r = attach::validate_alias(c.alias);
    if (!c.message) {
      EXPECT_TRUE(r);
    } else {
      // An unexpected success ends the test here, because the lines below read the error.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, ErrorCode::InvalidArgument);
      EXPECT_EQ(r.error().message, *c.message);
    }
  }
}

// An absent, blank or "error" value means false (do not create) and "create" means true, with
// spaces and tabs around the word ignored.
TEST(AttachOnMissing, Words) {
  EXPECT_EQ(attach::parse_on_missing(std::nullopt).value(), false);
  EXPECT_EQ(attach::parse_on_missing("  create \t").value(), true);
  EXPECT_EQ(attach::parse_on_missing("error").value(), false);
  EXPECT_EQ(attach::parse_on_missing("   ").value(), false);
  // The word is trimmed but its case is kept: " Create " is refused, and the message quotes it
  // without the spaces.
  auto bad = attach::parse_on_missing(" Create ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "on_missing must be 'error' or 'create', got 'Create'");
}

// The byte \xFF can't occur in UTF-8, and dump() throws on such a string by default, so to_json
// has to put the replacement character (EF BF BD) in its place. Comparing the dumped text also
// fixes the order of the keys and the time format: a fraction of .5 is written as .500, followed
// by the +00:00 offset.
TEST(AttachJson, AttachedAtAndSource) {
  attach::Attachment a{"sales", "/tmp/s\xFF.orvan", true,
                       table_catalog::read_timestamp("2025-03-01 12:00:00.5").value()};
  auto j = a.to_json();
  EXPECT_EQ(
      j.dump(),
      R"({"alias":"sales","source":{"kind":"local_file","path":"/tmp/s)"
      "\xEF\xBF\xBD"
      R"(.orvan"},)"
      R"("kind":"local_file","writable":true,"attached_at":"2025-03-01T12:00:00.500+00:00"})");
}

// Most entries break several rules at once, so the message that comes back tells which check ran
// first. Reordering the checks in checked_attach_request changes these results even if each check
// stays as it is.
TEST(AttachArguments, ChecksRunInOrderWithTheirWording) {
  using server::params::AttachSpec;
  const FreshDir fresh("attach-args");
  const auto& dir = fresh.path();
  const std::string file = (dir / "f.orvan").string();
  struct Case {
    AttachSpec entry;
    bool read_only;
    bool temporary;
    ErrorCode code;
    std::string message;
  };
  // The first entry has a bad on_missing, a bad kind and no path, yet the read-only refusal wins.
  // After it come on_missing, create without writable, the kind, the missing path, the relative
  // path and last the alias. The first two cases differ in `temporary` alone, which changes the
  // wording but not the code. "Local_File" shows that the kind is matched with its letter case.
  const Case cases[] = {
      {{"a", "nope", std::nullopt, true, "bad"},
       true,
       false,
       ErrorCode::ReadOnlyViolation,
       "Operation 'attach_database(writable)' is not permitted in read-only mode"},
      {{"a", "nope", std::nullopt, true, "bad"},
       true,
       true,
       ErrorCode::ReadOnlyViolation,
       "temp_attach for alias 'a' requested writable:true but the server is --read-only"},
      {{"a", "nope", std::nullopt, false, "bad"},
       false,
       false,
       ErrorCode::InvalidArgument,
       "on_missing must be 'error' or 'create', got 'bad'"},
      {{"a", "nope", std::nullopt, false, "create"},
       false,
       true,
       ErrorCode::InvalidArgument,
       "temp_attach alias 'a' has on_missing='create' but writable is not true — an empty .orvan "
       "file that cannot be written to cannot be populated."},
      {{"a", "Local_File", std::nullopt, false, std::nullopt},
       false,
       true,
       ErrorCode::InvalidArgument,
       "Unsupported temp_attach kind 'Local_File' for alias 'a'. Only 'local_file' is supported "
       "today."},
      {{"a", "local_file", std::nullopt, false, std::nullopt},
       false,
       true,
       ErrorCode::InvalidArgument,
       "temp_attach alias 'a' requires a 'path'"},
      {{"a", "local_file", "rel.orvan", false, std::nullopt},
       false,
       true,
       ErrorCode::InvalidArgument,
       "Attach path 'rel.orvan' must be absolute. Pass a full path to a local .orvan file."},
      {{"1a", "local_file", file, true, "create"},
       false,
       true,
       ErrorCode::InvalidArgument,
       "Alias '1a' must start with a letter or underscore"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = server::checked_attach_request(c.entry, c.read_only, c.temporary);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
  // The tool itself leaves the alias to the attach.
  auto ok =
      server::checked_attach_request({"1a", "local_file", file, true, " create "}, false, false);
  // This is the last entry of the table again, now with `temporary` false and spaces around
  // "create". The bad alias passes, the word is trimmed, and the path comes back as it was given.
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_TRUE(ok->create);
  EXPECT_EQ(ok->path, dir / "f.orvan");
}

// Gives each test its own folder, an engine without a persistent database and an empty registry.
// Test files are made in the folder through req(), so tests can use the same file names without
// meeting each other's data.
class AttachEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_.emplace("attach");
    dir_ = fresh_->path();
    engine_ = testing::start_engine(std::nullopt);
    // start_engine answers a failure with null. A fatal failure in SetUp keeps the test body from
    // running, so the tests may dereference engine_ without a check of their own.
    ASSERT_TRUE(engine_);
  }
  void TearDown() override {
    // The engine goes before the folder, because the files attached to it lie in the folder and
    // are deleted with it.
    engine_.reset();
    fresh_.reset();
  }
  attach::AttachRequest req(std::string alias, std::string file, bool writable, bool create) {
    return {std::move(alias), dir_ / file, writable, create};
  }
  // FreshDir has no default constructor, so it is held in an optional that SetUp fills and
  // TearDown empties at a chosen moment.
  std::optional<FreshDir> fresh_;
  fs::path dir_;
  std::unique_ptr<engine::Engine> engine_;
  // Kept apart from the engine on purpose of the replay test, where it outlives one engine and is
  // applied to the next.
  attach::AttachRegistry registry_;
};

TEST_F(AttachEngine, CreateWritableSeedsCatalogAndLowerCasesAlias) {
  auto a = attach::attach_database(registry_, *engine_, req("Sales", "s.orvan", true, true));
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->alias, "sales");
  EXPECT_TRUE(fs::exists(dir_ / "s.orvan"));
  // The test has made no table yet, so the one found here was put there by the attach itself when
  // it created the file.
  auto t = rows(*engine_,
                "SELECT tablename FROM \"sales\".pg_catalog.pg_tables WHERE schemaname = 'public'");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0]["tablename"], "_table_catalog");
  // The file exists by now, so create is not needed. The refusal is about the alias, which is
  // compared in lower case: "SALES" meets the "sales" already registered.
  auto again = attach::attach_database(registry_, *engine_, req("SALES", "s.orvan", true, false));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message,
            "Alias 'sales' is already in use. Detach it first or pick a different alias.");
  exec(*engine_, "CREATE TABLE sales.public.t AS SELECT 1 AS x");
  // Unqualified names still mean the primary.
  exec(*engine_, "CREATE TABLE t AS SELECT 2 AS y");
  // The two tables named t differ in their columns: the attached one has x, the primary's has y.
  // Selecting y would fail if the bare name led to the attachment.
  EXPECT_EQ(rows(*engine_, "SELECT y FROM t").size(), 1u);
}

TEST_F(AttachEngine, MissingFileWithoutCreateAndCreateWithoutWritable) {
  auto a = attach::attach_database(registry_, *engine_, req("x", "none.orvan", false, false));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().code, ErrorCode::FileNotFound);
  EXPECT_EQ(a.error().message, "Attach path does not exist: " + (dir_ / "none.orvan").string() +
                                   ". Pass on_missing='create' (with writable:true) to create an "
                                   "empty .orvan file at that path.");
  // Asking to create a file without asking to write to it is refused as an invalid argument, not
  // as a missing file. The checks below make sure that neither refusal left a file or a registry
  // entry behind.
  auto b = attach::attach_database(registry_, *engine_, req("x", "none.orvan", false, true));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().code, ErrorCode::InvalidArgument);
  EXPECT_FALSE(fs::exists(dir_ / "none.orvan"));
  EXPECT_TRUE(registry_.snapshot().empty());
}

TEST_F(AttachEngine, ReadOnlyAttachmentRefusesEveryWrite) {
  // A read-only attachment can't be given a table, so the file is filled through a writable one
  // first, detached, and attached again under another alias.
  ASSERT_TRUE(attach::attach_database(registry_, *engine_, req("w", "ro.orvan", true, true)));
  exec(*engine_, "CREATE TABLE w.public.t AS SELECT 1 AS x");
  ASSERT_TRUE(attach::detach_database(registry_, *engine_, "w").value());
  auto ro = attach::attach_database(registry_, *engine_, req("ro", "ro.orvan", false, false));
  ASSERT_TRUE(ro) << ro.error().display();
  EXPECT_FALSE(ro->writable);
  EXPECT_EQ(rows(*engine_, "SELECT x FROM ro.public.t").size(), 1u);
  // The statements cover changes to rows as well as to the schema, both of an existing table and
  // by adding a new one.
  const std::string writes[] = {
      "INSERT INTO ro.public.t VALUES (2)",
      "UPDATE ro.public.t SET x = 3",
      "DELETE FROM ro.public.t",
      "DROP TABLE ro.public.t",
      "CREATE TABLE ro.public.u AS SELECT 1 AS y",
      "ALTER TABLE ro.public.t ADD COLUMN z INT",
  };
  for (const auto& sql : writes) {
    SCOPED_TRACE(sql);
    auto r = engine_->execute(sql);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("read-only"), std::string::npos) << r.error().message;
  }
  // Copying out of it into the primary stays allowed.
  exec(*engine_, "CREATE TABLE copied AS SELECT * FROM ro.public.t");
  // One row is still there: an INSERT that got through would make it two, a DELETE none, and a
  // DROP would make the query fail.
  EXPECT_EQ(rows(*engine_, "SELECT x FROM ro.public.t").size(), 1u);
}

TEST_F(AttachEngine, ExistingFileWithCreateIsNotSeeded) {
  ASSERT_TRUE(attach::attach_database(registry_, *engine_, req("a", "e.orvan", true, true)));
  // With its catalog table gone, the existing file can be told from a newly seeded one. If the
  // second attach seeded it again, the table would be back and the list below would not be empty.
  exec(*engine_, "DROP TABLE a.public._table_catalog");
  ASSERT_TRUE(attach::detach_database(registry_, *engine_, "A").value());
  ASSERT_TRUE(attach::attach_database(registry_, *engine_, req("b", "e.orvan", true, true)));
  auto t = rows(*engine_,
                "SELECT tablename FROM \"b\".pg_catalog.pg_tables WHERE schemaname = 'public'");
  EXPECT_TRUE(t.empty());
}

// The id of a process that has ended (and been reaped): no process has it.
pid_t ended_process() {
  const pid_t child = ::fork();
  // _exit leaves at once, without running the exit handlers or flushing the output buffers that
  // the child copied from the test process.
  if (child == 0) ::_exit(0);
  // Until it is waited for, an ended child stays in the process table and its id still looks
  // taken. The wait frees the id before it is used in a table name.
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// Staging tables carry the id of the process that made them. Two of the names here hold the id of
// an ended process and the third holds that of this test, which is still running, so the clean-up
// has to remove two and keep one.
TEST_F(AttachEngine, AWritableAttachmentLosesTheStagingTablesOfEndedSessions) {
  const pid_t gone = ended_process();
  const std::string copy = fmt::format("_orvandb_copy_{}_0", gone);
  const std::string merge = fmt::format("__orvandb_merge_t_{}_1_2", gone);
  const std::string live = fmt::format("_orvandb_copy_{}_0", ::getpid());
  ASSERT_TRUE(attach::attach_database(registry_, *engine_, req("w", "left.orvan", true, true)));
  for (const auto& name : {copy, merge, live})
    exec(*engine_, fmt::format("CREATE TABLE w.public.\"{}\" AS SELECT 1 AS x", name));
  ASSERT_TRUE(attach::detach_database(registry_, *engine_, "w").value());
  // Collects the table names into a set, so that the comparison does not depend on the order in
  // which the query returns them.
  const auto names = [&](const std::string& alias) {
    std::set<std::string> out;
    for (const auto& row : rows(*engine_, fmt::format("SELECT tablename FROM \"{}\".pg_catalog."
                                                      "pg_tables WHERE schemaname = 'public'",
                                                      alias)))
      out.insert(row["tablename"].get<std::string>());
    return out;
  };
  // Read-only, the file is left as it is.
  ASSERT_TRUE(attach::attach_database(registry_, *engine_, req("ro", "left.orvan", false, false)));
  EXPECT_EQ(names("ro"), (std::set<std::string>{"_table_catalog", copy, merge, live}));
  ASSERT_TRUE(attach::detach_database(registry_, *engine_, "ro").value());
  ASSERT_TRUE(attach::attach_database(registry_, *engine_, req("rw", "left.orvan", true, false)));
  // A writable attach removes the leftovers even with create false. The table of the running
  // process stays, as it may still be in use, and so does the catalog.
  EXPECT_EQ(names("rw"), (std::set<std::string>{"_table_catalog", live}));
}

// An unknown alias is not an error: the call succeeds and carries false, while the other tests
// expect true for an alias that was attached.
TEST_F(AttachEngine, DetachUnknownAnswersFalse) {
  auto r = attach::detach_database(registry_, *engine_, "never");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(AttachEngine, ReplayOnNewEngineKeepsOrderAndDropsDeletedFiles) {
  ASSERT_TRUE(attach::attach_database(registry_, *engine_, req("one", "1.orvan", true, true)));
  ASSERT_TRUE(attach::attach_database(registry_, *engine_, req("two", "2.orvan", true, true)));
  ASSERT_TRUE(attach::attach_database(registry_, *engine_, req("three", "3.orvan", true, true)));
  exec(*engine_, "CREATE TABLE three.public.k AS SELECT 7 AS v");
  const auto before = registry_.snapshot();
  // The engine ends while the registry keeps its entries, and the second file is deleted only
  // after that, when the old engine no longer holds it.
  engine_.reset();
  fs::remove(dir_ / "2.orvan");
  engine_ = testing::start_engine(std::nullopt);
  ASSERT_TRUE(engine_);
  // The missing file must not make the replay fail; its entry is dropped and the others go on.
  ASSERT_TRUE(registry_.replay_all(*engine_));
  const auto after = registry_.snapshot();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], before[0]);
  // "three" moves up from index 2 to 1, and its entry is otherwise equal to the one before the
  // replay.
  EXPECT_EQ(after[1], before[2]);
  // "two" was first attached with create set. The replay must not act on that again, or an empty
  // file would silently take the place of the deleted one.
  EXPECT_FALSE(fs::exists(dir_ / "2.orvan"));
  EXPECT_EQ(rows(*engine_, "SELECT v FROM three.public.k").size(), 1u);
}

}  // namespace
}  // namespace rurezor
