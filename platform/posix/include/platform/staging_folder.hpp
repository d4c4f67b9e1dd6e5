#pragma once
// The private folder a write is staged in beside its destination, before
// the rename that puts it in place: `.<name>.<pid>-<n>-<random>.partial`,
// made in the destination's opened folder (0700, exclusively, never through
// a link) and removed with whatever it still holds, every step relative to
// a descriptor. The sweep of folders left by writers that were killed reads
// the owner's process id back from that name.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.hpp"

namespace platform {

/// A destination as the folder it is in and its name there.
struct DestinationEntry {
  std::filesystem::path path;    // the destination, a trailing separator dropped
  std::filesystem::path folder;  // "." for a bare name
  std::string name;
};

/// The entry `given` names ("out/" names "out"); nullopt when it names none
/// (empty, ".", ".." or the root).
inline std::optional<DestinationEntry> destination_entry(const std::filesystem::path& given) {
  std::filesystem::path destination = given;
  while (destination.has_parent_path() && destination.filename().empty() &&
         destination != destination.root_path())
    destination = destination.parent_path();
  const std::filesystem::path name = destination.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::filesystem::path folder =
      destination.parent_path().empty() ? std::filesystem::path(".") : destination.parent_path();
  return DestinationEntry{destination, std::move(folder), name.string()};
}

struct StagingFolder {
  std::string name;  // in the destination's folder
  UniqueFd fd;       // the folder itself, opened
};

/// Why there is no staging folder: it could not be made, or (`made`) it was
/// made but could not be opened (and is gone again); the errno of the step.
struct StagingFailure {
  bool made = false;
  int err = 0;
};

/// Makes and opens a fresh staging folder for the entry `name` in the
/// opened folder `folder`.
inline std::expected<StagingFolder, StagingFailure> make_staging_folder(int folder,
                                                                        std::string_view name) {
  // Enough of the destination's name to tell the folder apart, short enough
  // that the whole name stays within the file-name limit.
  constexpr std::size_t kNameShown = 64;
  static std::atomic<std::uint64_t> staged{0};
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string shown(name.substr(0, kNameShown));
  for (int attempt = 0;; ++attempt) {
    char unique[64];
    std::snprintf(unique, sizeof unique, "%d-%llu-%016llx", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(staged.fetch_add(1)),
                  static_cast<unsigned long long>(rng()));
    std::string dir = "." + shown + "." + unique + ".partial";
    // mkdirat makes a new folder or fails: it never reuses one, nor follows a link.
    if (::mkdirat(folder, dir.c_str(), 0700) == 0) {
      UniqueFd fd(::openat(folder, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.valid()) {
        const int err = errno;
        (void)::unlinkat(folder, dir.c_str(), AT_REMOVEDIR);
        return std::unexpected(StagingFailure{true, err});
      }
      return StagingFolder{std::move(dir), std::move(fd)};
    }
    if (errno != EEXIST || attempt >= 8) return std::unexpected(StagingFailure{false, errno});
  }
}

/// Removes `name` in the folder `dir` with everything under it; links are
/// removed, never followed, and every step stays relative to a descriptor.
inline void remove_tree_at(int dir, const std::string& name, int depth = 0) {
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

}  // namespace platform
