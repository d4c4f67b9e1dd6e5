#include "paths/open_databases.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/names_reached.hpp"
#include "platform/unique_fd.hpp"

namespace rurezor::paths {

namespace fs = std::filesystem;
using errors::ErrorCode;
using errors::McpError;

namespace {

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> id_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

fs::path wal_of(const fs::path& database) {
  fs::path wal = database;
  wal += ".wal";
  return wal;
}

// Whether another process holds a lock on the regular file at `p` (links
// followed). The engine locks every database file it opens; the lock is on
// the file itself, so a hard link shows it too. This process holds no such
// lock, so closing the descriptor gives none up.
bool locked_elsewhere_at(int folder, const char* name, int extra_flags) {
  const platform::UniqueFd fd(
      ::openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extra_flags));
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_GETLK, &probe) != 0) return false;
  return probe.l_type != F_UNLCK;
}

bool locked_elsewhere(const fs::path& p) {
  return locked_elsewhere_at(AT_FDCWD, p.c_str(), 0);
}

std::vector<FileId> own_file_ids(std::span<const fs::path> own) {
  std::vector<FileId> ids;
  for (const auto& file : own) {
    if (auto id = id_of(file)) ids.push_back(*id);
    if (auto id = id_of(wal_of(file))) ids.push_back(*id);
  }
  return ids;
}

PathResult<void> refusal(std::string_view label, std::string_view path, std::string_view what) {
  return std::unexpected(
      McpError::make(ErrorCode::PermissionDenied,
                     fmt::format("Refusing to write {} path '{}': it is {} (choose another path)",
                                 label, path, what)));
}

}  // namespace

PathResult<void> refuse_open_database(std::string_view path, std::span<const fs::path> own,
                                      std::string_view label) {
  const fs::path given{std::string(path)};
  if (!given.is_absolute() || has_parent_component(path)) return {};
  const std::vector<FileId> own_ids = own_file_ids(own);
  const auto open_database = [&](const fs::path& p) {
    const auto id = id_of(p);
    if (!id) return false;
    return std::find(own_ids.begin(), own_ids.end(), *id) != own_ids.end() || locked_elsewhere(p);
  };
  for (const auto& name : platform::names_reached(given)) {
    if (open_database(name)) return refusal(label, path, "an open database file");
    // A write-ahead log need not exist, nor be locked, while its database is open.
    if (name.extension() == ".wal" && open_database(fs::path(name).replace_extension()))
      return refusal(label, path, "the write-ahead log of an open database file");
  }
  return {};
}

PathResult<void> refuse_open_database_at(int folder, std::string_view name,
                                         std::span<const fs::path> own, std::string_view label,
                                         std::string_view shown) {
  const std::vector<FileId> own_ids = own_file_ids(own);
  // The entry itself (as the rename replaces it) and where a link there leads.
  const auto open_database = [&](const std::string& entry) {
    for (const int flags : {AT_SYMLINK_NOFOLLOW, 0}) {
      struct stat st {};
      if (::fstatat(folder, entry.c_str(), &st, flags) != 0) continue;
      const FileId id{st.st_dev, st.st_ino};
      if (std::find(own_ids.begin(), own_ids.end(), id) != own_ids.end()) return true;
      if (locked_elsewhere_at(folder, entry.c_str(), flags == 0 ? 0 : O_NOFOLLOW)) return true;
    }
    return false;
  };
  const std::string entry(name);
  if (open_database(entry)) return refusal(label, shown, "an open database file");
  if (entry.size() > 4 && entry.ends_with(".wal") &&
      open_database(entry.substr(0, entry.size() - 4)))
    return refusal(label, shown, "the write-ahead log of an open database file");
  return {};
}

}  // namespace rurezor::paths
