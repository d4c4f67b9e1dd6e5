#include "paths/staged_output.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "paths/leftover_folders.hpp"
#include "paths/open_databases.hpp"

namespace rurezor::paths {

namespace fs = std::filesystem;
using errors::ErrorCode;
using errors::McpError;

namespace {

// Enough of the destination's name to tell the folder apart, short enough
// that the whole name stays within the file-name limit.
constexpr std::size_t kNameShown = 64;

std::atomic<std::uint64_t> g_staged{0};

std::string unique_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{}-{}-{:016x}", ::getpid(), g_staged.fetch_add(1), rng());
}

int rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
              unsigned flags) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), flags) == 0) return 0;
  return errno;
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

PathResult<platform::UniqueFd> open_folder(const fs::path& folder, std::string_view label,
                                           const fs::path& destination) {
  const fs::path shown = folder.empty() ? fs::path(".") : folder;
  platform::UniqueFd fd(::open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) return fd;
  return std::unexpected(McpError::make(
      ErrorCode::PermissionDenied,
      fmt::format("Cannot open the folder of {} path '{}': {}", label, destination.string(),
                  std::error_code(errno, std::generic_category()).message())));
}

}  // namespace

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
  if (folder_name_.empty() || !folder_.valid()) return;
  stage_.reset();
  remove_tree_at(folder_.get(), folder_name_);
}

PathResult<StagedOutput> StagedOutput::beside(const fs::path& given, std::string_view label,
                                              std::vector<fs::path> open_databases) {
  // A folder named with a trailing separator is the same folder.
  fs::path destination = given;
  while (destination.has_parent_path() && destination.filename().empty() &&
         destination != destination.root_path())
    destination = destination.parent_path();
  const fs::path name = destination.filename();
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(McpError::make(
        ErrorCode::InvalidArgument,
        fmt::format("{} path '{}' has no file-name component", label, given.string())));
  // The folder is looked up once, here; nothing after goes by its path.
  auto folder = open_folder(destination.parent_path(), label, destination);
  if (!folder) return std::unexpected(std::move(folder).error());
  StagedOutput out;
  out.folder_ = std::move(*folder);
  out.name_ = name.string();
  out.destination_ = destination;
  out.label_ = std::string(label);
  out.open_databases_ = std::move(open_databases);
  const std::string shown = out.name_.substr(0, kNameShown);
  // What an earlier writer that was killed left beside the destination goes
  // before this one adds its own, in the folder just opened.
  sweep_ended_staged_outputs(
      fs::path(fmt::format("/proc/{}/fd/{}", ::getpid(), out.folder_.get())));
  for (int attempt = 0;; ++attempt) {
    std::string dir = fmt::format(".{}.{}.partial", shown, unique_suffix());
    // mkdirat makes a new folder or fails: it never reuses one, nor follows a link.
    if (::mkdirat(out.folder_.get(), dir.c_str(), 0700) == 0) {
      out.folder_name_ = std::move(dir);
      out.stage_.reset(::openat(out.folder_.get(), out.folder_name_.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!out.stage_.valid())
        return std::unexpected(
            McpError::make(ErrorCode::PermissionDenied,
                           fmt::format("Cannot open the temporary folder beside {} path '{}': {}",
                                       label, destination.string(),
                                       std::error_code(errno, std::generic_category()).message())));
      out.entry_ = fs::path(fmt::format("/proc/{}/fd/{}", ::getpid(), out.stage_.get())) / name;
      return out;
    }
    if (errno != EEXIST || attempt >= 8)
      return std::unexpected(
          McpError::make(ErrorCode::PermissionDenied,
                         fmt::format("Cannot create a temporary folder beside {} path '{}': {}",
                                     label, destination.string(),
                                     std::error_code(errno, std::generic_category()).message())));
  }
}

PathResult<void> StagedOutput::judge_destination() const {
  return refuse_open_database_at(folder_.get(), name_, open_databases_, label_,
                                 destination_.string());
}

std::expected<void, int> StagedOutput::move_into_place(bool replace) {
  const int from = stage_.get(), to = folder_.get();
  int err = rename_at(from, name_, to, name_, replace ? 0U : RENAME_NOREPLACE);
  if (err == EINVAL && !replace) {
    // A file system without the flag: a hard link is just as exclusive.
    if (::linkat(from, name_.c_str(), to, name_.c_str(), 0) != 0) return std::unexpected(errno);
    err = 0;
  }
  if (err != 0) return std::unexpected(err);
  return {};
}

std::expected<void, int> StagedOutput::swap_into_place() {
  const int from = stage_.get(), to = folder_.get();
  struct stat st {};
  if (::fstatat(to, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return std::unexpected(errno);
    if (const int err = rename_at(from, name_, to, name_, 0); err != 0) return std::unexpected(err);
    return {};
  }
  const int err = rename_at(from, name_, to, name_, RENAME_EXCHANGE);
  if (err == 0) return {};
  if (err != EINVAL) return std::unexpected(err);
  // A file system that cannot exchange: the old one aside, the new one in,
  // the old one back when that fails.
  const std::string aside = ".previous";
  if (const int moved = rename_at(to, name_, from, aside, RENAME_NOREPLACE); moved != 0)
    return std::unexpected(moved);
  if (const int placed = rename_at(from, name_, to, name_, RENAME_NOREPLACE); placed != 0) {
    (void)rename_at(from, aside, to, name_, RENAME_NOREPLACE);
    return std::unexpected(placed);
  }
  return {};
}

}  // namespace rurezor::paths
