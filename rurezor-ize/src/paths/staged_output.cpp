/*
 * Lets a file be written in a staging folder beside its destination and then renamed to its final
 * name, so the destination does not show a half-written file. `beside` opens the destination's
 * folder once, and staging, renames and cleanup all work relative to that descriptor, even if the
 * folder's path changes meanwhile. The moves do not judge the destination themselves, so
 * `judge_destination` has to be called before them. The destructor removes the staging folder with
 * whatever is left in it, including an old file that was swapped out.
 */
#include "paths/staged_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "paths/leftover_folders.hpp"
#include "paths/open_databases.hpp"
#include "platform/staging_folder.hpp"

namespace rurezor::paths {

namespace fs = std::filesystem;
using errors::ErrorCode;
using errors::McpError;

namespace {

// Returns the errno value, 0 for success, so callers can branch on it without reading errno later.
int rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
              unsigned flags) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), flags) == 0) return 0;
  return errno;
}

PathResult<platform::UniqueFd> open_folder(const fs::path& folder, std::string_view label,
                                           const fs::path& destination) {
  // A bare file name has an empty folder, which open() would reject; "." stands for it.
  const fs::path shown = folder.empty() ? fs::path(".") : folder;
  platform::UniqueFd fd(::open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) return fd;
  return std::unexpected(McpError::make(
      ErrorCode::PermissionDenied,
      fmt::format("Cannot open the folder of {} path '{}': {}", label, destination.string(),
                  std::error_code(errno, std::generic_category()).message())));
}

}  // namespace

// `folder_name_` is emptied explicitly because a moved-from string has no guaranteed value. The
// destructor takes an empty name to mean that it owns no folder; otherwise both objects would
// remove the same one.
StagedOutput::StagedOutput(StagedOutput&& other) noexcept
    : folder_(std::move(other.folder_)),
      stage_(std::move(other.stage_)),
      folder_name_(std::exchange(other.folder_name_, {})),
      name_(std::move(other.name_)),
      entry_(std::move(other.entry_)),
      destination_(std::move(other.destination_)),
      label_(std::move(other.label_)),
      open_databases_(std::move(other.open_databases_)) {}

StagedOutput::~StagedOutput() {
  // Also covers an object that `beside` drops after failing to make the staging folder.
  if (folder_name_.empty() || !folder_.valid()) return;
  stage_.reset();
  platform::remove_tree_at(folder_.get(), folder_name_);
}

PathResult<StagedOutput> StagedOutput::beside(const fs::path& given, std::string_view label,
                                              std::vector<fs::path> open_databases) {
  const auto entry = platform::destination_entry(given);
  if (!entry)
    return std::unexpected(McpError::make(
        ErrorCode::InvalidArgument,
        fmt::format("{} path '{}' has no file-name component", label, given.string())));
  const fs::path& destination = entry->path;
  // The folder is looked up once, here; nothing after goes by its path.
  auto folder = open_folder(entry->folder, label, destination);
  if (!folder) return std::unexpected(std::move(folder).error());
  StagedOutput out;
  out.folder_ = std::move(*folder);
  out.name_ = entry->name;
  out.destination_ = destination;
  out.label_ = std::string(label);
  out.open_databases_ = std::move(open_databases);
  // What an earlier writer that was killed left beside the destination goes
  // before this one adds its own, in the folder just opened.
  sweep_ended_staged_outputs(
      fs::path(fmt::format("/proc/{}/fd/{}", ::getpid(), out.folder_.get())));
  // Made inside the destination's folder so that the final rename stays on one file system; rename
  // cannot cross to another.
  auto stage = platform::make_staging_folder(out.folder_.get(), out.name_);
  if (!stage)
    return std::unexpected(McpError::make(
        ErrorCode::PermissionDenied,
        fmt::format("{} beside {} path '{}': {}",
                    stage.error().made ? "Cannot open the temporary folder"
                                       : "Cannot create a temporary folder",
                    label, destination.string(),
                    std::error_code(stage.error().err, std::generic_category()).message())));
  out.folder_name_ = std::move(stage->name);
  out.stage_ = std::move(stage->fd);
  // With process 41 and descriptor 9 this is "/proc/41/fd/9/out.csv". The number is used instead
  // of "self" so that another process given the path reaches this process's descriptor. It works
  // only while `stage_` is open; moving the object keeps the descriptor and so the path.
  out.entry_ = fs::path(fmt::format("/proc/{}/fd/{}", ::getpid(), out.stage_.get())) / entry->name;
  return out;
}

// Judges the same folder descriptor and name that the renames use; the destination's path serves
// only for the message.
PathResult<void> StagedOutput::judge_destination() const {
  return refuse_open_database_at(folder_.get(), name_, open_databases_, label_,
                                 destination_.string());
}

// Without `replace`, a taken name fails with EEXIST and the existing file stays untouched.
std::expected<void, int> StagedOutput::move_into_place(bool replace) {
  const int from = stage_.get(), to = folder_.get();
  int err = rename_at(from, name_, to, name_, replace ? 0U : RENAME_NOREPLACE);
  if (err == EINVAL && !replace) {
    // A file system without the flag: a hard link is just as exclusive.
    if (::linkat(from, name_.c_str(), to, name_.c_str(), 0) != 0) return std::unexpected(errno);
    // The staged name still exists as a second link; removing the staging folder drops it while
    // the destination keeps the data.
    err = 0;
  }
  if (err != 0) return std::unexpected(err);
  return {};
}

std::expected<void, int> StagedOutput::swap_into_place() {
  const int from = stage_.get(), to = folder_.get();
  struct stat st {};
  // Exchanging needs both names to exist, so a missing destination gets a plain rename. A link
  // there counts as the entry to swap, whatever it leads to.
  if (::fstatat(to, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return std::unexpected(errno);
    if (const int err = rename_at(from, name_, to, name_, 0); err != 0) return std::unexpected(err);
    return {};
  }
  // On success the old file sits in the staging folder under `name_`, and the destination was at
  // no moment absent.
  const int err = rename_at(from, name_, to, name_, RENAME_EXCHANGE);
  if (err == 0) return {};
  if (err != EINVAL) return std::unexpected(err);
  // A file system that cannot exchange: the old one aside, the new one in,
  // the old one back when that fails.
  const std::string aside = ".previous";
  if (const int moved = rename_at(to, name_, from, aside, RENAME_NOREPLACE); moved != 0)
    return std::unexpected(moved);
  // The name is free between the two renames. The flag makes this one fail if another file has
  // appeared there, instead of overwriting it.
  if (const int placed = rename_at(from, name_, to, name_, RENAME_NOREPLACE); placed != 0) {
    (void)rename_at(from, aside, to, name_, RENAME_NOREPLACE);
    return std::unexpected(placed);
  }
  return {};
}

}  // namespace rurezor::paths
