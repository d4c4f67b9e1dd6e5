#include "paths/open_databases.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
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
bool locked_elsewhere(const fs::path& p) {
  const platform::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_GETLK, &probe) != 0) return false;
  return probe.l_type != F_UNLCK;
}

}  // namespace

PathResult<void> refuse_open_database(std::string_view path, std::span<const fs::path> own,
                                      std::string_view label) {
  const fs::path given{std::string(path)};
  if (!given.is_absolute() || has_parent_component(path)) return {};
  std::vector<FileId> own_ids;
  for (const auto& file : own) {
    if (auto id = id_of(file)) own_ids.push_back(*id);
    if (auto id = id_of(wal_of(file))) own_ids.push_back(*id);
  }
  const auto open_database = [&](const fs::path& p) {
    const auto id = id_of(p);
    if (!id) return false;
    return std::find(own_ids.begin(), own_ids.end(), *id) != own_ids.end() || locked_elsewhere(p);
  };
  const auto refuse = [&](std::string_view what) -> PathResult<void> {
    return std::unexpected(
        McpError::make(ErrorCode::PermissionDenied,
                       fmt::format("Refusing to write {} path '{}': it is {} (choose another path)",
                                   label, path, what)));
  };
  for (const auto& name : platform::names_reached(given)) {
    if (open_database(name)) return refuse("an open database file");
    // A write-ahead log need not exist, nor be locked, while its database is open.
    if (name.extension() == ".wal" && open_database(fs::path(name).replace_extension()))
      return refuse("the write-ahead log of an open database file");
  }
  return {};
}

}  // namespace rurezor::paths
