// The session's folders in the shared temporary folder, tried as another user
// of the machine would: folders and links planted at the names it will pick.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/engine.hpp"
#include "engine/private_dir.hpp"
#include "engine_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace rurezor::engine;
using rurezor::engine::testing::test_log_dir;

// Uses lstat so that a link is reported as itself and not as its target. The mask keeps the
// permission bits together with the setuid, setgid and sticky bits, so an exact comparison with
// 0700 also rules those out.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Reads the digits after the last dash, because the process id before them is also set off by a
// dash.
std::uint64_t number_of(const fs::path& dir) {
  const std::string name = dir.filename().string();
  return std::stoull(name.substr(name.rfind('-') + 1));
}

// Rebuilds the name an engine of this process would pick for number n. It carries this process's
// id, so it doesn't match folders of other processes.
fs::path ephemeral_name(std::uint64_t n) {
  return fs::temp_directory_path() /
         ("rurezor-ize-" + std::to_string(::getpid()) + "-" + std::to_string(n));
}

// Removes what a test planted, whatever happens.
struct Planted {
  std::vector<fs::path> paths;
  ~Planted() {
    std::error_code ec;
    for (const auto& p : paths) fs::remove_all(p, ec);
  }
};

// Records a failure and returns null when the engine doesn't start, so callers must assert the
// pointer before using it.
std::unique_ptr<Engine> start_local() {
  auto e =
      Engine::start(std::nullopt, test_log_dir(), rurezor::engine::EngineLaunch::PrivateServer);
  EXPECT_TRUE(e) << (e ? "" : e.error().display());
  return e ? std::move(*e) : nullptr;
}

// Names 0, 1 and 2 are taken by a folder, a file and a link to a folder, so the new folder must
// get number 3. The link's target must stay empty, which shows that the link was not followed.
TEST(PrivateDir, TakenNamesMoveOnAndTheFolderIsClosedToOthers) {
  const fs::path parent = fs::temp_directory_path();
  const std::string stem = "private-dir-test-" + std::to_string(::getpid()) + "-";
  auto name = [&](std::uint64_t n) { return stem + std::to_string(n); };
  Planted planted;
  planted.paths = {parent / name(0), parent / name(1), parent / name(2), parent / name(3),
                   parent / (stem + "target")};
  fs::create_directory(parent / name(0));
  std::ofstream(parent / name(1)) << "a file";
  fs::create_directory(parent / (stem + "target"));
  fs::create_directory_symlink(parent / (stem + "target"), parent / name(2));
  // With the mask at zero, mode 0700 can't be a by-product of the user's umask. The mask belongs
  // to the whole process, so it is put back right after the call.
  const mode_t old_mask = ::umask(0);
  auto made = make_private_dir(parent, name);
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->path(), parent / name(3));
  EXPECT_EQ(mode_of(made->path()), 0700u);
  EXPECT_TRUE(fs::is_empty(parent / (stem + "target")));
  // The path is copied first because ownership moves into an object whose destruction removes the
  // folder.
  const fs::path kept = made->path();
  { PrivateDir gone = std::move(*made); }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(PrivateDir, NewParentsAreMadePrivateAndExistingOnesAreLeftAlone) {
  const fs::path root =
      fs::temp_directory_path() / ("private-parents-" + std::to_string(::getpid()));
  Planted planted{{root}};
  fs::create_directory(root);
  // Mode 0755 differs from the 0700 given to new folders, so a changed mode on the existing root
  // would show.
  fs::permissions(root, fs::perms(0755));
  ASSERT_TRUE(create_private_directories(root / "a" / "b"));
  EXPECT_EQ(mode_of(root), 0755u);
  EXPECT_EQ(mode_of(root / "a"), 0700u);
  EXPECT_EQ(mode_of(root / "a" / "b"), 0700u);
  std::ofstream(root / "file") << "x";
  // A plain file at the requested path counts as a failure, not as an existing folder.
  EXPECT_FALSE(create_private_directories(root / "file"));
}

TEST(EphemeralFolder, PlantedFolderAndLinkAreSkippedAndNothingIsWrittenThrough) {
  // A first engine reveals the current number, which makes the following names predictable. If it
  // got 4, the test plants a folder at 5 and a link at 6, and the next engine must land on 7.
  std::uint64_t next = 0;
  {
    auto probe = start_local();
    ASSERT_TRUE(probe);
    EXPECT_EQ(mode_of(probe->ephemeral_dir()), 0700u);
    next = number_of(probe->ephemeral_dir()) + 1;
  }
  const fs::path target =
      fs::temp_directory_path() / ("planted-target-" + std::to_string(::getpid()));
  // Declared before the engines, so it is destroyed after them and clears the planted names once
  // they have shut down.
  Planted planted{{ephemeral_name(next), ephemeral_name(next + 1), target}};
  fs::create_directory(ephemeral_name(next));
  fs::permissions(ephemeral_name(next), fs::perms(0777));
  fs::create_directory(target);
  fs::create_directory_symlink(target, ephemeral_name(next + 1));

  auto engine = start_local();
  ASSERT_TRUE(engine);
  EXPECT_EQ(number_of(engine->ephemeral_dir()), next + 2);
  EXPECT_EQ(mode_of(engine->ephemeral_dir()), 0700u);
  EXPECT_TRUE(fs::is_empty(ephemeral_name(next)));
  EXPECT_TRUE(fs::is_empty(target));
  // The next start goes on after the number taken.
  auto second = start_local();
  ASSERT_TRUE(second);
  EXPECT_EQ(number_of(second->ephemeral_dir()), next + 3);
}

// Learns the next number from a working engine, then lets three starts fail. Each could have used
// one of the three names from there on, and none may be left behind.
TEST(EphemeralFolder, FailedStartRemovesTheFolderItMade) {
  std::uint64_t next = 0;
  {
    auto probe = start_local();
    ASSERT_TRUE(probe);
    next = number_of(probe->ephemeral_dir()) + 1;
  }
  const char* old = std::getenv("ORVAND_PATH");
  // Copied into a string because the setenv below may invalidate the pointer from getenv. After
  // that the old pointer serves merely to tell set from unset.
  const std::string saved = old ? old : "";
  ::setenv("ORVAND_PATH", "/nonexistent/orvand-missing", 1);
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(
        Engine::start(std::nullopt, test_log_dir(), rurezor::engine::EngineLaunch::PrivateServer));
  if (old)
    ::setenv("ORVAND_PATH", saved.c_str(), 1);
  else
    ::unsetenv("ORVAND_PATH");
  for (std::uint64_t n = next; n < next + 3; ++n) EXPECT_FALSE(fs::exists(ephemeral_name(n))) << n;
}

TEST(PersistentFolder, MissingFoldersOfThePersistentFileAreMadePrivate) {
  // The root is not created here, so both it and the folder inside it have to be made by the
  // engine's start.
  const fs::path root =
      fs::temp_directory_path() / ("persistent-folder-" + std::to_string(::getpid()));
  Planted planted{{root}};
  auto engine = Engine::start(root / "orvandb" / "workspace.orvan", test_log_dir(),
                              rurezor::engine::EngineLaunch::PrivateServer);
  ASSERT_TRUE(engine) << engine.error().display();
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / "orvandb"), 0700u);
}

}  // namespace
