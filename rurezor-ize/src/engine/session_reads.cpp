/*
 * Decides whether a session may read a file that is already open. The verdict rests on the
 * descriptor, not on the path, which serves just for the message: the file must be regular,
 * outside procfs and sysfs, and not the primary database or its log in a session's private folder.
 * The folders are found by scanning the temporary folder on each call.
 */
#include "engine/session_reads.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cctype>
#include <system_error>

#include <fmt/format.h>

#include "engine/engine.hpp"

namespace rurezor::engine {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRefused = "permission denied for file \"";
constexpr std::string_view kPrivate = "\": it belongs to the primary database of a session";
constexpr std::string_view kNotRegular = "\": it is not a regular file";

// A session's private folder: "rurezor-ize-<pid>-<n>" in the temporary
// folder.
bool private_folder_name(std::string_view name) {
  constexpr std::string_view kPrefix = "rurezor-ize-";
  if (!name.starts_with(kPrefix)) return false;
  name.remove_prefix(kPrefix.size());
  const auto dash = name.find('-');
  // Both numbers need at least one digit: "812-0" passes, while "-0" and "812-" fail. A second
  // dash fails the digit test below.
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (i != dash && !std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// Whether (dev, ino) is a file in one of the sessions' private folders.
bool in_private_folder(dev_t dev, ino_t ino) {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  DIR* top = ::opendir(temp.c_str());
  if (top == nullptr) return false;
  bool hit = false;
  while (const dirent* e = ::readdir(top)) {
    if (hit) break;
    if (!private_folder_name(e->d_name)) continue;
    // O_NOFOLLOW with O_DIRECTORY skips links and plain files that merely carry a matching name.
    const int dir =
        ::openat(::dirfd(top), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) continue;
    for (const std::string& name :
         {std::string(kPrimaryFileName), std::string(kPrimaryFileName) + ".wal"}) {
      // Device and inode together identify a file, so a hard link under another name still
      // matches.
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev &&
          st.st_ino == ino)
        hit = true;
    }
    ::close(dir);
  }
  ::closedir(top);
  return hit;
}

}  // namespace

std::expected<void, std::string> judge_session_read(int fd, std::string_view path) {
  struct stat st {};
  struct statfs fsinfo {};
  // Files in procfs and sysfs can report themselves as regular, so the filesystem type is checked
  // too. A failing fstat or fstatfs also refuses the read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fstatfs(fd, &fsinfo) != 0 ||
      fsinfo.f_type == PROC_SUPER_MAGIC || fsinfo.f_type == SYSFS_MAGIC)
    return std::unexpected(fmt::format("{}{}{}", kRefused, path, kNotRegular));
  if (in_private_folder(st.st_dev, st.st_ino))
    return std::unexpected(fmt::format("{}{}{}", kRefused, path, kPrivate));
  return {};
}

errors::McpError session_read_error(std::string text) {
  return errors::McpError::make(errors::ErrorCode::PermissionDenied, std::move(text));
}

// Opening this path reaches the file behind the descriptor even if its name now leads elsewhere;
// fd must still be open then.
std::string descriptor_path(int fd) {
  return fmt::format("/proc/self/fd/{}", fd);
}

}  // namespace rurezor::engine
