// The folders killed sessions and engines leave: told apart by name, owner
// and kind, and removed only once their maker is gone.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "paths/leftover_folders.hpp"
#include "paths/staged_output.hpp"
#include "test_support/temp_dir.hpp"

namespace rurezor::paths {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended and been reaped.
pid_t ended_process() {
  // The child leaves through _exit, so the exit handlers and buffered output it inherited from the
  // parent do not run a second time. Until waitpid reaps it, the ended child still holds its id as
  // a zombie and would count as a process that exists.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// A directory is walked in no fixed order, so lists of names are put in order before they are
// compared.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST(LeftoverFolders, NamesAndTheirMakers) {
  struct Case {
    std::string_view name;
    // Nothing means the name is not of that kind. Each name goes to all three readers, so a row
    // also shows that the other readers do not claim it.
    std::optional<pid_t> staged, session;
    bool reads;
  };
  // The destination's part of a staged name may hold dots of its own: in the first row out.csv
  // stands before the owner 4242. Fifteen hex digits in place of sixteen, an empty destination, a
  // missing leading dot or an owner of 0 give nothing. An engine's name needs six letters or
  // digits after its prefix; five, or a dot among them, are refused.
  const Case cases[] = {
      {".out.csv.4242-3-0123456789abcdef.partial", 4242, std::nullopt, false},
      {".a.b.c.7-0-ffffffffffffffff.partial", 7, std::nullopt, false},
      {".out.4242-3-0123456789abcde.partial", std::nullopt, std::nullopt, false},
      {".out.4242-x-0123456789abcdef.partial", std::nullopt, std::nullopt, false},
      {"out.4242-3-0123456789abcdef.partial", std::nullopt, std::nullopt, false},
      {".4242-3-0123456789abcdef.partial", std::nullopt, std::nullopt, false},
      {".out.0-3-0123456789abcdef.partial", std::nullopt, std::nullopt, false},
      {"rurezor-ize-4242-0", std::nullopt, 4242, false},
      {"rurezor-ize-4242", std::nullopt, 4242, false},
      {"rurezor-ize-4242-log-2", std::nullopt, 4242, false},
      {"rurezor-ize-4242-", std::nullopt, std::nullopt, false},
      {"rurezor-ize-4242-log-", std::nullopt, std::nullopt, false},
      {"rurezor-ize-x-1", std::nullopt, std::nullopt, false},
      {"rurezor-ize-", std::nullopt, std::nullopt, false},
      {"orvand-reads-aZ09xy", std::nullopt, std::nullopt, true},
      {"orvand-reads-aZ09x", std::nullopt, std::nullopt, false},
      {"orvand-reads-aZ09x.", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(staged_output_owner(c.name), c.staged);
    EXPECT_EQ(session_folder_owner(c.name), c.session);
    EXPECT_EQ(is_engine_reads_folder(c.name), c.reads);
  }
}

TEST(LeftoverFolders, OnlyOwnRealFoldersOfEndedMakersGo) {
  test_support::TempDir dir("rz-leftovers");
  const pid_t gone = ended_process();
  const pid_t live = ::getpid();
  const auto folder = [&](const std::string& name) {
    // The file two levels down means that a removal able to delete only empty folders would fail
    // here.
    fs::create_directories(dir.path() / name / "inner");
    std::ofstream(dir.path() / name / "inner" / "primary.orvan") << "x";
  };
  folder(fmt::format("rurezor-ize-{}-0", gone));
  folder(fmt::format("rurezor-ize-{}-log-1", gone));
  folder(fmt::format("rurezor-ize-{}", gone));
  folder(fmt::format("rurezor-ize-{}-0", live));
  folder("orvand-reads-abc123");
  // A link and a file named as leftovers are never followed nor removed.
  folder("elsewhere");
  // The link bears an ended session's name but leads to a real folder. Following it would delete
  // primary.orvan, which the last check looks for.
  fs::create_directory_symlink(dir.path() / "elsewhere",
                               dir.path() / fmt::format("rurezor-ize-{}-1", gone));
  std::ofstream(dir.path() / fmt::format("rurezor-ize-{}-2", gone)) << "x";

  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "orvand-reads-abc123").c_str(), &st), 0);
  // Whole seconds are enough, because the start times below lie 100 seconds to either side of the
  // change.
  const long long changed = st.st_ctim.tv_sec;
  // An engine that started before the folder was last changed may own it.
  EXPECT_EQ(sorted(remove_ended_session_folders(
                dir.path(), std::vector<long long>{changed + 100, changed - 100})),
            sorted({fmt::format("rurezor-ize-{}", gone), fmt::format("rurezor-ize-{}-0", gone),
                    fmt::format("rurezor-ize-{}-log-1", gone)}));
  // With no list of engine start times the reads folder stays, and the session folders already
  // went in the call before.
  EXPECT_TRUE(remove_ended_session_folders(dir.path(), std::nullopt).empty());
  // The one engine listed started 100 seconds after the folder last changed, so it cannot be the
  // owner and the folder goes.
  EXPECT_EQ(remove_ended_session_folders(dir.path(), std::vector<long long>{changed + 100}),
            std::vector<std::string>{"orvand-reads-abc123"});

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  EXPECT_EQ(sorted(left),
            sorted({fmt::format("rurezor-ize-{}-0", live), "elsewhere",
                    fmt::format("rurezor-ize-{}-1", gone), fmt::format("rurezor-ize-{}-2", gone)}));
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere" / "inner" / "primary.orvan"));
}

TEST(LeftoverFolders, AWriteBesideADestinationRemovesEndedWritersFolders) {
  test_support::TempDir dir("rz-staged-left");
  const pid_t gone = ended_process();
  // Both names are for the destination out.csv; what decides between them is whether the owner
  // still runs.
  const auto ended = fmt::format(".out.csv.{}-0-0123456789abcdef.partial", gone);
  const auto live = fmt::format(".out.csv.{}-9-0123456789abcdef.partial", ::getpid());
  fs::create_directories(dir.path() / ended / "out.csv");
  fs::create_directories(dir.path() / live);
  {
    // The folders are checked while the new staged output is still alive, which shows that making
    // it does the clearing, not its destruction.
    auto staged = paths::StagedOutput::beside(dir.path() / "out.csv", "export output");
    ASSERT_TRUE(staged);
    EXPECT_FALSE(fs::exists(dir.path() / ended));
    EXPECT_TRUE(fs::exists(dir.path() / live));
  }
}

}  // namespace
}  // namespace rurezor::paths
