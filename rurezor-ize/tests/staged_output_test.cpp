// Writes that replace their destination only once complete, and the
// destinations no write may take, against a real directory tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "paths/open_databases.hpp"
#include "paths/staged_output.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using rurezor::errors::ErrorCode;
namespace paths = rurezor::paths;

namespace {

// Gives each test its own temporary folder, named after the test and removed afterwards.
class StagedWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace(std::string("rz-staged-") +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    root_ = temp_->path();
  }
  void TearDown() override { temp_.reset(); }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Sorted because directory iteration has no set order. Hidden names are listed too, so a staging
  // folder left behind shows up in the comparison.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::optional<test_support::TempDir> temp_;
  fs::path root_;
};

// Covers both endings of a staged write: dropped without a move, and moved with and without leave
// to replace.
TEST_F(StagedWrites, FileReplacesTheDestinationOnlyWhenMoved) {
  const fs::path dest = root_ / "out.csv";
  std::ofstream(dest) << "old";
  {
    auto staged = paths::StagedOutput::beside(dest, "export");
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->entry().filename(), "out.csv");
    // The staging folder is a hidden sibling of the destination, and the entry inside it already
    // bears the final name.
    EXPECT_TRUE(staged->folder_name().starts_with(".out.csv."));
    EXPECT_TRUE(fs::is_directory(root_ / staged->folder_name()));
    std::ofstream(staged->entry()) << "half";
  }  // dropped: the write failed
  EXPECT_EQ(read(dest), "old");
  // Only the destination is left, so dropping the object removed its staging folder along with the
  // half-written file.
  EXPECT_EQ(names(), std::vector<std::string>{"out.csv"});
  auto staged = paths::StagedOutput::beside(dest, "export");
  ASSERT_TRUE(staged);
  std::ofstream(staged->entry()) << "new";
  // With false an existing destination is kept and the error is the plain errno value. The staged
  // file survives the refusal, which is why the same object can move it with true below.
  const auto kept = staged->move_into_place(false);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), EEXIST);
  EXPECT_EQ(read(dest), "old");
  EXPECT_TRUE(staged->move_into_place(true));
  EXPECT_EQ(read(dest), "new");
}

TEST_F(StagedWrites, LinkAtTheDestinationIsReplacedNotFollowed) {
  const fs::path target = root_ / "target.txt", dest = root_ / "link.png";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dest);
  auto staged = paths::StagedOutput::beside(dest, "chart output");
  ASSERT_TRUE(staged);
  std::ofstream(staged->entry()) << "image";
  ASSERT_TRUE(staged->move_into_place(true));
  // symlink_status looks at the link itself; status would follow it and could not tell a replaced
  // link from a kept one.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dest)));
  EXPECT_EQ(read(dest), "image");
  EXPECT_EQ(read(target), "keep");
}

TEST_F(StagedWrites, FolderTradesPlacesAndTheOldOneGoes) {
  // The swap has to work with an old folder to trade with and also with nothing at the
  // destination.
  for (const bool existing : {true, false}) {
    SCOPED_TRACE(existing);
    const fs::path dest = root_ / (existing ? "old_table" : "new_table");
    if (existing) {
      fs::create_directories(dest / "metadata");
      std::ofstream(dest / "metadata" / "v1.metadata.json") << "old";
    }
    {
      auto staged = paths::StagedOutput::beside(dest, "export");
      ASSERT_TRUE(staged);
      fs::create_directories(staged->entry() / "metadata");
      std::ofstream(staged->entry() / "metadata" / "v1.metadata.json") << "new";
      ASSERT_TRUE(staged->swap_into_place());
    }
    EXPECT_EQ(read(dest / "metadata" / "v1.metadata.json"), "new");
  }
  // Checked after both staged objects are gone: neither the staging folders nor the old folder
  // that was traded out may remain.
  EXPECT_EQ(names(), (std::vector<std::string>{"new_table", "old_table"}));
  // A trailing separator names the same folder.
  auto trailing = paths::StagedOutput::beside(root_.string() + "/old_table/", "export");
  ASSERT_TRUE(trailing);
  EXPECT_TRUE(fs::is_directory(root_ / trailing->folder_name()));
  // The filename of a path ending in a separator is empty, so this shows that the separator was
  // dropped before the entry was named.
  EXPECT_EQ(trailing->entry().filename(), "old_table");
}

// The destination's folder is looked up once: a link in the path turned
// afterwards moves neither the new file nor the checks to another folder.
TEST_F(StagedWrites, TheFolderIsLookedUpOnce) {
  const fs::path mine = root_ / "mine", theirs = root_ / "theirs", link = root_ / "out";
  fs::create_directories(mine);
  fs::create_directories(theirs);
  const fs::path db = mine / "db.orvan";
  std::ofstream(db) << "db";
  // Points the link at another folder. The old link has to go first, as create_symlink fails on an
  // existing name; on the first call there is none and remove does nothing.
  const auto turn = [&](const fs::path& to) {
    fs::remove(link);
    fs::create_symlink(to, link);
  };

  turn(theirs);
  // Opened while the link leads to theirs. After the turn the same path spells the open database,
  // yet the judgement passes and the file lands in theirs, because both use the folder found here.
  auto staged = paths::StagedOutput::beside(link / "db.orvan", "export", {db});
  ASSERT_TRUE(staged);
  turn(mine);
  std::ofstream(staged->entry()) << "new";
  EXPECT_TRUE(staged->judge_destination());
  ASSERT_TRUE(staged->move_into_place(true));
  EXPECT_EQ(read(db), "db");
  EXPECT_EQ(read(theirs / "db.orvan"), "new");

  // Opened while the link led to the database's folder: refused there,
  // wherever the link leads by then.
  std::string folder;
  {
    // The link now leads to mine, so this does name the database. Opening still succeeds; the
    // refusal comes from judge_destination.
    auto again = paths::StagedOutput::beside(link / "db.orvan", "export", {db});
    ASSERT_TRUE(again);
    turn(theirs);
    std::ofstream(again->entry()) << "newer";
    const auto judged = again->judge_destination();
    ASSERT_FALSE(judged);
    EXPECT_EQ(judged.error().code, ErrorCode::PermissionDenied);
    EXPECT_NE(judged.error().message.find("open database"), std::string::npos);
    // Kept for the check after the block, when the staged object is gone. The staging folder must
    // be found, and later be missing, in mine, although the link has turned to theirs.
    folder = again->folder_name();
    EXPECT_TRUE(fs::exists(mine / folder));
  }
  EXPECT_FALSE(fs::exists(mine / folder));
  EXPECT_EQ(read(db), "db");
}

// No log file exists here, so the refusal rests on the name: db.orvan followed by .wal. A plain
// other.csv in the same folder passes, which shows that the folder as a whole is not barred.
TEST_F(StagedWrites, AWriteAheadLogIsJudgedInTheOpenedFolder) {
  const fs::path db = root_ / "db.orvan";
  std::ofstream(db) << "db";
  auto staged = paths::StagedOutput::beside(root_ / "db.orvan.wal", "export", {db});
  ASSERT_TRUE(staged);
  const auto judged = staged->judge_destination();
  ASSERT_FALSE(judged);
  EXPECT_NE(judged.error().message.find("write-ahead log"), std::string::npos);
  auto other = paths::StagedOutput::beside(root_ / "other.csv", "export", {db});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->judge_destination());
}

// Reaches the database and its log by their own names, by a symbolic link and by hard links, which
// share the file but not the name.
TEST_F(StagedWrites, OwnDatabaseIsRefusedByAnyName) {
  const fs::path db = root_ / "db.orvan", wal = root_ / "db.orvan.wal";
  std::ofstream(db) << "db";
  std::ofstream(wal) << "wal";
  fs::create_symlink(db, root_ / "db.link");
  fs::create_hard_link(db, root_ / "db.hard");
  fs::create_hard_link(wal, root_ / "wal.hard");
  // Leads to a log that does not exist yet. Writing through the link would create it beside
  // elsewhere.orvan, which is also in the list of own databases.
  fs::create_symlink(root_ / "elsewhere.orvan.wal", root_ / "dangling");
  std::ofstream(root_ / "elsewhere.orvan") << "db";
  const std::vector<fs::path> own{db, root_ / "elsewhere.orvan"};
  for (const char* name :
       {"db.orvan", "db.link", "db.hard", "db.orvan.wal", "wal.hard", "dangling"}) {
    SCOPED_TRACE(name);
    const std::string path = (root_ / name).string();
    auto r = paths::refuse_open_database(path, own, "export");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::PermissionDenied);
    // The message quotes the path as the caller gave it, not the file a link leads to.
    EXPECT_NE(r.error().message.find("'" + path + "'"), std::string::npos);
    EXPECT_NE(r.error().message.find("open database"), std::string::npos);
  }
  // Near misses that must pass: one merely begins with the log's name, and missing.wal has no open
  // database called missing.
  for (const char* name : {"other.csv", "db.orvan.wal.csv", "missing.wal"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(paths::refuse_open_database((root_ / name).string(), own, "export"));
  }
  // Sharing the file name is not enough, since this path does not lead to the database in the test
  // folder.
  EXPECT_TRUE(paths::refuse_open_database("relative/db.orvan", own, "export"));
}

}  // namespace
