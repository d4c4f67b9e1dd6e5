#include "paths/staged_output.hpp"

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

#include <fmt/format.h>

#include "engine/leftover_folders.hpp"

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

int rename_with(const fs::path& from, const fs::path& to, unsigned flags) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0) return 0;
  return errno;
}

}  // namespace

StagedOutput::StagedOutput(fs::path dir, fs::path entry, fs::path destination)
    : dir_(std::move(dir)), entry_(std::move(entry)), destination_(std::move(destination)) {}

StagedOutput::StagedOutput(StagedOutput&& other) noexcept
    : dir_(std::exchange(other.dir_, {})),
      entry_(std::move(other.entry_)),
      destination_(std::move(other.destination_)) {}

StagedOutput::~StagedOutput() {
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);  // links inside are removed, never followed
}

PathResult<StagedOutput> StagedOutput::beside(const fs::path& given, std::string_view label) {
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
  const std::string shown = name.string().substr(0, kNameShown);
  // What an earlier writer that was killed left beside the destination goes
  // before this one adds its own.
  engine::sweep_ended_staged_outputs(destination.parent_path().empty() ? fs::path(".")
                                                                       : destination.parent_path());
  for (int attempt = 0;; ++attempt) {
    fs::path dir =
        destination.parent_path() / fmt::format(".{}.{}.partial", shown, unique_suffix());
    // mkdir makes a new folder or fails: it never reuses one, nor follows a link.
    if (::mkdir(dir.c_str(), 0700) == 0) {
      fs::path entry = dir / name;
      return StagedOutput(std::move(dir), std::move(entry), destination);
    }
    if (errno != EEXIST || attempt >= 8)
      return std::unexpected(
          McpError::make(ErrorCode::PermissionDenied,
                         fmt::format("Cannot create a temporary folder beside {} path '{}': {}",
                                     label, destination.string(),
                                     std::error_code(errno, std::generic_category()).message())));
  }
}

std::expected<void, int> StagedOutput::move_into_place(bool replace) {
  int err = rename_with(entry_, destination_, replace ? 0U : RENAME_NOREPLACE);
  if (err == EINVAL && !replace) {
    // A file system without the flag: a hard link is just as exclusive.
    if (::link(entry_.c_str(), destination_.c_str()) != 0) return std::unexpected(errno);
    err = 0;
  }
  if (err != 0) return std::unexpected(err);
  return {};
}

std::expected<void, int> StagedOutput::swap_into_place() {
  struct stat st {};
  if (::lstat(destination_.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(errno);
    if (const int err = rename_with(entry_, destination_, 0); err != 0) return std::unexpected(err);
    return {};
  }
  const int err = rename_with(entry_, destination_, RENAME_EXCHANGE);
  if (err == 0) return {};
  if (err != EINVAL) return std::unexpected(err);
  // A file system that cannot exchange: the old one aside, the new one in,
  // the old one back when that fails.
  const fs::path aside = dir_ / ".previous";
  if (const int moved = rename_with(destination_, aside, RENAME_NOREPLACE); moved != 0)
    return std::unexpected(moved);
  if (const int placed = rename_with(entry_, destination_, RENAME_NOREPLACE); placed != 0) {
    (void)rename_with(aside, destination_, RENAME_NOREPLACE);
    return std::unexpected(placed);
  }
  return {};
}

}  // namespace rurezor::paths
