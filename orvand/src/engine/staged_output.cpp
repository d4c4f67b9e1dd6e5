/*
 * Stages a statement's output and moves it into place, working through two descriptors: `folder_`
 * for the destination's folder and `stage_` for the private one. `beside` opens both and builds
 * the path the engine writes to. After the statement succeeds, `place` checks what was written,
 * asks the judge, and picks a rename by what stands at the destination. The destructor clears the
 * private folder whether or not `place` ran.
 */
#include "engine/staged_output.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/staging_folder.hpp"

namespace orvand::engine {

namespace {

// A folder that cannot be opened or listed counts as not empty, so `place` never takes it for one
// it may freely replace.
bool folder_is_empty(int dir, const std::string& name) {
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* listing = ::fdopendir(fd);
  // Once `fdopendir` succeeds the stream owns `fd` and `closedir` closes it; only this failure
  // path closes it by hand.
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
  const auto entry = platform::destination_entry(given);
  if (!entry) return {nullptr, EISDIR};
  std::shared_ptr<StagedOutput> out(new StagedOutput());
  // The folder is looked up once, here; nothing after goes by its path.
  out->folder_.reset(::open(entry->folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!out->folder_.valid()) return {nullptr, errno};
  out->name_ = entry->name;
  out->destination_ = given;
  out->judge_ = std::move(judge);
  auto stage = platform::make_staging_folder(out->folder_.get(), out->name_);
  // `stage_name_` is still empty here, so the destructor of `out` removes nothing.
  if (!stage) return {nullptr, stage.error().err};
  out->stage_name_ = std::move(stage->name);
  out->stage_ = std::move(stage->fd);
  // The path holds only inside this process and while `stage_` stays open, so the object must
  // outlive the statement's writing.
  out->staged_ = "/proc/self/fd/" + std::to_string(out->stage_.get()) + "/" + out->name_;
  return {std::move(out), 0};
}

StagedOutput::~StagedOutput() {
  if (stage_name_.empty() || !folder_.valid()) return;
  stage_.reset();
  platform::remove_tree_at(folder_.get(), stage_name_);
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
  // The judge runs only when there is something to place, and before any rename, so its refusal
  // leaves the destination untouched.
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
    // An entry that appeared since the look above makes this fail with EEXIST instead of being
    // replaced.
    if (::renameat2(from, name_.c_str(), to, name_.c_str(), RENAME_NOREPLACE) != 0)
      return os_failure(errno);
    return std::nullopt;
  }
  if (!S_ISDIR(there.st_mode)) return os_failure(ENOTDIR);
  if (folder_is_empty(to, name_)) {
    // The kernel replaces a folder only while it is empty: a file added since the check makes the
    // rename fail, and nothing is lost.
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
