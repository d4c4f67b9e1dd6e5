// Path checks against a real directory tree: links, prefixes that look alike,
// missing folders, pipes and devices.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "paths/paths.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using rurezor::errors::ErrorCode;
namespace paths = rurezor::paths;

namespace {

// Builds a new tree for each test, in a folder named after it. The siblings data and data-other
// share a prefix, so a check that compared path text instead of whole components would confuse
// them. The folder sits in an optional so that SetUp can create it and TearDown can drop it.
class PathChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace(std::string("rz-paths-") +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    root_ = temp_->path();
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "data-other");
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before a
    // test looks at the file.
    std::ofstream(root_ / "data" / "a.csv") << "x\n1\n";
    std::ofstream(root_ / "data-other" / "b.csv") << "x\n2\n";
    std::ofstream(root_ / "data" / "db.orvan") << "";
  }
  void TearDown() override { temp_.reset(); }
  std::optional<test_support::TempDir> temp_;
  fs::path root_;
};

// A relative path is an invalid argument, not a missing file: the error must not depend on the
// working directory.
TEST_F(PathChecks, RelativeInputIsRefusedWithTheLabel) {
  auto r = paths::validate_input_path("data/a.csv", "data file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::InvalidArgument);
  EXPECT_EQ(r.error().message, "data file path 'data/a.csv' must be absolute");
}

TEST_F(PathChecks, MissingInputNamesTheOsError) {
  const std::string p = (root_ / "data" / "nope.csv").string();
  auto r = paths::validate_input_path(p, "data file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::FileNotFound);
  EXPECT_EQ(r.error().message,
            "Cannot resolve data file path '" + p + "': No such file or directory");
}

TEST_F(PathChecks, SymlinkIsFollowedToItsTarget) {
  fs::create_symlink(root_ / "data-other" / "b.csv", root_ / "data" / "link.csv");
  auto r = paths::validate_input_path((root_ / "data" / "link.csv").string(), "data file");
  ASSERT_TRUE(r) << r.error().message;
  // Both sides are canonical because the temporary folder may itself lie behind a link; a
  // comparison with root_ as written could then fail.
  EXPECT_EQ(r->canonical(), fs::canonical(root_ / "data-other" / "b.csv"));
}

TEST_F(PathChecks, DotDotIsResolvedAwayAndSiblingWithSharedPrefixIsItsOwnFolder) {
  // operator/ keeps ".." as written, so the check really receives data/../data-other/b.csv and has
  // to resolve it.
  const std::string p = (root_ / "data" / ".." / "data-other" / "b.csv").string();
  auto r = paths::validate_input_path(p, "data file");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->canonical(), fs::canonical(root_ / "data-other" / "b.csv"));
  EXPECT_EQ(r->canonical().parent_path().filename(), "data-other");
}

TEST_F(PathChecks, FifoAndDeviceAreRefusedAsInput) {
  const fs::path fifo = root_ / "data" / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A blocking open of a FIFO for reading waits for a writer, and none comes here, so the check
  // has to judge the file type without such an open or the test would hang.
  for (const std::string& p : {fifo.string(), std::string("/dev/null")}) {
    SCOPED_TRACE(p);
    auto r = paths::validate_input_path(p, "data file");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::InvalidArgument);
    EXPECT_EQ(r.error().message, "data file path '" + p +
                                     "' is not a regular file or directory (pipes, sockets and "
                                     "devices cannot be used)");
  }
  // The same FIFO must also be refused in two other roles: as an output that already exists and as
  // a file to attach.
  auto out = paths::prepare_output_path(fifo.string(), "export");
  EXPECT_FALSE(out);
  auto att = paths::validate_attach_path(fifo.string());
  ASSERT_FALSE(att);
  EXPECT_EQ(att.error().code, ErrorCode::InvalidArgument);
}

TEST_F(PathChecks, DirectoryIsAnInput) {
  auto r = paths::validate_input_path((root_ / "data").string(), "watch directory");
  ASSERT_TRUE(r) << r.error().message;
}

TEST_F(PathChecks, OutputInMissingFoldersCreatesThem) {
  const fs::path p = root_ / "out" / "deep" / "x.csv";
  auto r = paths::prepare_output_path(p.string(), "export");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(fs::is_directory(root_ / "out" / "deep"));
  // fs::canonical needs an existing path and x.csv is not there yet, so the expected value is the
  // canonical parent with the file name appended. The call creates folders only, which the next
  // check confirms.
  EXPECT_EQ(*r, fs::canonical(root_ / "out" / "deep") / "x.csv");
  EXPECT_FALSE(fs::exists(p));
}

TEST_F(PathChecks, ExistingOutputIsCheckedAsInputEvenADirectory) {
  auto r = paths::prepare_output_path((root_ / "data").string(), "export");
  ASSERT_TRUE(r);
  // For an output that exists the whole path is made canonical, not just its parent.
  EXPECT_EQ(*r, fs::canonical(root_ / "data"));
  auto rel = paths::prepare_output_path("x.png", "chart output");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().message, "chart output path 'x.png' must be absolute");
}

TEST_F(PathChecks, AttachPathMessages) {
  auto rel = paths::validate_attach_path("db.orvan");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().message,
            "Attach path 'db.orvan' must be absolute. Pass a full path to a local .orvan file.");
  auto rel2 = paths::resolve_create_path("db.orvan");
  ASSERT_FALSE(rel2);
  // This wording lacks the "local" of validate_attach_path's message, so the two functions cannot
  // share one text.
  EXPECT_EQ(rel2.error().message,
            "Attach path 'db.orvan' must be absolute. Pass a full path to a .orvan file.");
  const std::string missing = (root_ / "data" / "none.orvan").string();
  auto m = paths::validate_attach_path(missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code, ErrorCode::FileNotFound);
  EXPECT_EQ(m.error().message,
            "Cannot resolve attach path '" + missing + "': No such file or directory");
}

// Unlike prepare_output_path, which makes missing folders, resolve_create_path stops at a missing
// parent and leaves the disk as it was. With the parent present, a new name gives the canonical
// parent plus that name, and an existing file gives its own canonical path.
TEST_F(PathChecks, CreatePathNeedsAnExistingFolderAndCreatesNothing) {
  const fs::path p = root_ / "nofolder" / "new.orvan";
  auto r = paths::resolve_create_path(p.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::FileNotFound);
  EXPECT_EQ(r.error().message, "Parent directory of attach path '" + p.string() +
                                   "' does not exist: No such file or directory. Create the "
                                   "directory first or use on_missing='error'.");
  EXPECT_FALSE(fs::exists(root_ / "nofolder"));
  auto ok = paths::resolve_create_path((root_ / "data" / "new.orvan").string());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, fs::canonical(root_ / "data") / "new.orvan");
  auto existing = paths::resolve_create_path((root_ / "data" / "db.orvan").string());
  ASSERT_TRUE(existing);
  EXPECT_EQ(*existing, fs::canonical(root_ / "data" / "db.orvan"));
}

// fs::exists follows links, so it says false for a link whose target is gone. Taking that as a
// free name would return data/dangling.orvan, and a later create would follow the link to
// nowhere/x.orvan, away from the folder that was checked.
TEST_F(PathChecks, DanglingLinkIsNotTreatedAsAMissingFileToCreate) {
  fs::create_symlink(root_ / "nowhere" / "x.orvan", root_ / "data" / "dangling.orvan");
  auto r = paths::resolve_create_path((root_ / "data" / "dangling.orvan").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::FileNotFound);
}

}  // namespace
