#include "engine/staged_output.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

namespace orvand::engine {

namespace {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> g_staged{0};

std::string unique_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d-%llu-%016llx", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(g_staged.fetch_add(1)),
                static_cast<unsigned long long>(rng()));
  return buf;
}

// Removes `name` in the folder `dir` with everything under it; links are
// removed, never followed, and every step stays relative to a descriptor.
void remove_tree_at(int dir, const std::string& name, int depth = 0) {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return;
  if (depth < 64) {
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      if (DIR* listing = ::fdopendir(fd)) {
        std::vector<std::string> entries;
        while (const dirent* e = ::readdir(listing)) {
          const std::string_view n = e->d_name;
          if (n != "." && n != "..") entries.emplace_back(n);
        }
        for (const auto& entry : entries) remove_tree_at(::dirfd(listing), entry, depth + 1);
        ::closedir(listing);
      } else {
        ::close(fd);
      }
    }
  }
  (void)::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

bool folder_is_empty(int dir, const std::string& name) {
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return false;
  }
  bool empty = true;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(listing);
  return empty;
}

PlaceFailure os_failure(int err) {
  return PlaceFailure{{}, {}, err};
}

}  // namespace

StagedOutput::Made StagedOutput::beside(const std::string& given, PlaceJudge judge) {
  fs::path destination(given);
  // A folder named with a trailing separator is the same folder.
  while (destination.has_parent_path() && destination.filename().empty() &&
         destination != destination.root_path())
    destination = destination.parent_path();
  const fs::path name = destination.filename();
  if (name.empty() || name == "." || name == "..") return {nullptr, EISDIR};
  const fs::path folder =
      destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
  std::shared_ptr<StagedOutput> out(new StagedOutput());
  // The folder is looked up once, here; nothing after goes by its path.
  out->folder_.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!out->folder_.valid()) return {nullptr, errno};
  out->name_ = name.string();
  out->destination_ = given;
  out->judge_ = std::move(judge);
  const std::string shown = out->name_.substr(0, 64);
  for (int attempt = 0;; ++attempt) {
    std::string dir = "." + shown + "." + unique_suffix() + ".partial";
    // mkdirat makes a new folder or fails: it never reuses one, nor follows a link.
    if (::mkdirat(out->folder_.get(), dir.c_str(), 0700) == 0) {
      out->stage_name_ = std::move(dir);
      out->stage_.reset(::openat(out->folder_.get(), out->stage_name_.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!out->stage_.valid()) return {nullptr, errno};
      out->staged_ = "/proc/self/fd/" + std::to_string(out->stage_.get()) + "/" + out->name_;
      return {std::move(out), 0};
    }
    if (errno != EEXIST || attempt >= 8) return {nullptr, errno};
  }
}

StagedOutput::~StagedOutput() {
  if (stage_name_.empty() || !folder_.valid()) return;
  stage_.reset();
  remove_tree_at(folder_.get(), stage_name_);
}

std::optional<PlaceFailure> StagedOutput::place() {
  const int from = stage_.get(), to = folder_.get();
  struct stat written {};
  if (::fstatat(from, name_.c_str(), &written, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return os_failure(errno);
    // Files under other names would go with the private folder: the
    // statement would seem to have written what nobody finds.
    if (!folder_is_empty(from, "."))
      return PlaceFailure{"58030",
                          "could not write file \"" + destination_ +
                              "\": the engine wrote its files under other names",
                          0};
    return std::nullopt;
  }
  if (judge_) {
    if (auto refused = judge_(to, name_)) return refused;
  }
  if (!S_ISDIR(written.st_mode)) {
    if (::renameat(from, name_.c_str(), to, name_.c_str()) != 0) return os_failure(errno);
    return std::nullopt;
  }
  struct stat there {};
  if (::fstatat(to, name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return os_failure(errno);
    if (::renameat2(from, name_.c_str(), to, name_.c_str(), RENAME_NOREPLACE) != 0)
      return os_failure(errno);
    return std::nullopt;
  }
  if (!S_ISDIR(there.st_mode)) return os_failure(ENOTDIR);
  if (folder_is_empty(to, name_)) {
    if (::renameat(from, name_.c_str(), to, name_.c_str()) != 0) return os_failure(errno);
    return std::nullopt;
  }
  if (!replace_folder_)
    return PlaceFailure{"58P02",
                        "folder \"" + destination_ +
                            "\" is not empty: use OVERWRITE to replace it with the new files",
                        0};
  // The two folders trade places in one step; the old one goes with the
  // private folder.
  if (::renameat2(from, name_.c_str(), to, name_.c_str(), RENAME_EXCHANGE) != 0)
    return os_failure(errno);
  return std::nullopt;
}

}  // namespace orvand::engine
