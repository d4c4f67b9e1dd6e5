// The session's log folder: its name, and how it is made in the shared
// temporary folder, where another user may have planted a folder or a link
// at the name it picks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "paths/session_log_dir.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using rurezor::paths::log_dir;
using rurezor::paths::session_log_dir;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

fs::path in_temp(const std::string& name) {
  return fs::temp_directory_path() / name;
}

const std::string kPid = std::to_string(::getpid());

// Removes what a test made or planted, whatever happens.
struct Removed {
  std::vector<fs::path> paths;
  ~Removed() {
    std::error_code ec;
    for (const auto& p : paths) fs::remove_all(p, ec);
  }
};

TEST(LogDir, FromThePersistentPath) {
  EXPECT_EQ(log_dir(fs::path("/a/b/w.orvan")), fs::path("/a/b"));
  EXPECT_EQ(log_dir(fs::path("w.orvan")), fs::path(""));
  EXPECT_EQ(log_dir(fs::path("/")), fs::path("."));
  EXPECT_EQ(log_dir(fs::path("")), fs::path("."));
  EXPECT_EQ(log_dir(std::nullopt), in_temp("rurezor-ize-" + kPid));
}

TEST(SessionLogDir, EphemeralFolderIsMadeClosedToOthersAndPlantedNamesAreSkipped) {
  const fs::path first = in_temp("rurezor-ize-" + kPid);
  const fs::path target = in_temp("planted-log-target-" + kPid);
  Removed removed{{first, target, in_temp("rurezor-ize-" + kPid + "-log-1"),
                   in_temp("rurezor-ize-" + kPid + "-log-2")}};
  const mode_t old_mask = ::umask(0);
  auto made = session_log_dir(std::nullopt);
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, first);
  EXPECT_EQ(mode_of(first), 0700u);
  fs::remove(first);

  // A link and then a folder of someone else's at the names it picks.
  fs::create_directory(target);
  fs::create_directory_symlink(target, first);
  fs::create_directory(in_temp("rurezor-ize-" + kPid + "-log-1"));
  auto moved_on = session_log_dir(std::nullopt);
  ASSERT_TRUE(moved_on) << moved_on.error();
  EXPECT_EQ(*moved_on, in_temp("rurezor-ize-" + kPid + "-log-2"));
  EXPECT_EQ(mode_of(*moved_on), 0700u);
  EXPECT_TRUE(fs::is_empty(target));
}

TEST(SessionLogDir, BesideAPersistentFileMissingFoldersAreMadePrivate) {
  test_support::TempDir tmp("rz-log-dir");
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path db = tmp.path() / "a" / "b" / "w.orvan";
  auto made = session_log_dir(db);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, db.parent_path());
  EXPECT_EQ(mode_of(tmp.path()), 0755u);
  EXPECT_EQ(mode_of(tmp.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "a" / "b"), 0700u);
  // The same folder again is no failure: a persistent file's folder is shared.
  EXPECT_TRUE(session_log_dir(db));
}

TEST(SessionLogDir, AFolderThatCannotBeMadeGivesItsReason) {
  test_support::TempDir tmp("rz-log-dir");
  std::ofstream(tmp.path() / "file") << "x";
  auto made = session_log_dir(tmp.path() / "file" / "w.orvan");
  ASSERT_FALSE(made);
  EXPECT_FALSE(made.error().empty());
}

}  // namespace
