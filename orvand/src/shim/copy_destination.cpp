/*
 * Decides whether a COPY may write to a path, and prepares the staged file the engine writes
 * instead. Files are compared by device and inode, so a symbolic or hard link to an open database
 * is caught under any spelling. The judgement happens twice: copy_destination judges the path
 * first, then hands StagedOutput a callback that judges the entry inside the opened folder. Both
 * passes read the registry's open files anew, so a database opened in between is seen by the
 * second.
 */
#include "shim/copy_destination.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <filesystem>
#include <orvandb/core/protocol/codes.hpp>
#include <vector>

#include "platform/names_reached.hpp"
#include "shim/file_reach.hpp"

namespace orvand::shim {

namespace {

namespace fs = std::filesystem;
namespace sqlstate = orvandb::core::protocol::sqlstate;

// Device and inode are compared together because an inode number is unique only within one file
// system.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// Follows links, so the identity is that of the file a name finally leads to; a name that cannot
// be examined gives no identity.
std::optional<FileId> id_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// A missing identity matches nothing, so a destination that does not exist yet is not taken for an
// open file.
bool holds(const std::vector<FileId>& ids, const std::optional<FileId>& id) {
  return id && std::find(ids.begin(), ids.end(), *id) != ids.end();
}

// What of `files` the folder `name` in `dir` holds at any depth (links
// are not followed: replacing the folder removes a link, not its target);
// a folder too deep or too large to look through counts as holding one.
std::optional<std::string> folder_holds(int dir, const std::string& name,
                                        const std::vector<FileId>& files, int depth) {
  constexpr int kMaxDepth = 32;
  // The caller starts at depth 0, so folders down to depth 32 are read and one at depth 33 is
  // answered with a reason instead of being opened.
  if (depth > kMaxDepth) return "a folder too deep to look through";
  // Opening relative to `dir` keeps the walk inside the folder already held, and O_NOFOLLOW makes
  // the open fail if the entry has meanwhile become a link.
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "a folder that cannot be looked through";
  // On success the listing owns `fd` and closedir closes it; only when fdopendir fails must it be
  // closed by hand.
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return "a folder that cannot be looked through";
  }
  std::optional<std::string> found;
  while (const dirent* e = ::readdir(listing)) {
    const std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(listing), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      found = folder_holds(::dirfd(listing), entry, files, depth + 1);
    } else if (holds(files, FileId{st.st_dev, st.st_ino})) {
      found = "a folder that holds an open database file or its write-ahead log";
    }
    // One match settles the answer, and a reason found in a nested folder is passed up unchanged.
    if (found) break;
  }
  ::closedir(listing);
  return found;
}

engine::Refuse destination_refusal(std::string_view path, std::string_view what) {
  return refuse(sqlstate::kInsufficientPrivilege, "Refusing to write COPY TO path '" +
                                                      std::string(path) + "': it is " +
                                                      std::string(what) + " (choose another path)");
}

}  // namespace

std::optional<engine::Refuse> refuse_open_database_destination(Registry& registry,
                                                               std::string_view path) {
  const std::string local = engine_local_path(path);
  // With no local path there is no file to compare, so nothing is refused here.
  if (local.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path given = fs::absolute(fs::path(local), ec);
  if (ec) return std::nullopt;
  std::vector<FileId> databases, logs;
  std::vector<fs::path> database_names;
  for (const auto& file : registry.open_files()) {
    databases.push_back(FileId{file.dev, file.ino});
    database_names.emplace_back(file.path);
    // A log is listed only if it exists now; one not yet created is recognised further down by its
    // name.
    if (auto wal = id_of(file.path + ".wal")) logs.push_back(*wal);
  }
  const auto refusal = [&](std::string_view what) { return destination_refusal(path, what); };
  for (const auto& name : platform::names_reached(given)) {
    const auto id = id_of(name);
    if (holds(databases, id)) return refusal("an open database file");
    if (holds(logs, id)) return refusal("the write-ahead log of an open database file");
    // A write-ahead log need not exist while its database is open.
    if (name.extension() == ".wal") {
      // For "/d/a.db.wal" this gives "/d/a.db", which is then matched by identity or, failing
      // that, by its canonical name among the registry's paths.
      const fs::path base = fs::path(name).replace_extension();
      const fs::path canonical = fs::weakly_canonical(base, ec);
      if (holds(databases, id_of(base)) ||
          (!ec && std::find(database_names.begin(), database_names.end(), canonical) !=
                      database_names.end()))
        return refusal("the write-ahead log of an open database file");
    }
  }
  return std::nullopt;
}

// Works from the folder's descriptor rather than its path, so renaming or relinking the folder
// cannot redirect the check; `path` serves only the message.
std::optional<engine::Refuse> refuse_open_database_entry(Registry& registry, int folder,
                                                         const std::string& name,
                                                         std::string_view path) {
  std::vector<FileId> databases, logs;
  for (const auto& file : registry.open_files()) {
    databases.push_back(FileId{file.dev, file.ino});
    if (auto wal = id_of(file.path + ".wal")) logs.push_back(*wal);
  }
  const auto at = [&](const std::string& entry, int flags) -> std::optional<FileId> {
    struct stat st {};
    if (::fstatat(folder, entry.c_str(), &st, flags) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
  };
  // The entry itself is what the rename replaces; where a link there leads
  // is judged as well, as the judgement by path does.
  for (const int flags : {AT_SYMLINK_NOFOLLOW, 0}) {
    const auto id = at(name, flags);
    if (holds(databases, id)) return destination_refusal(path, "an open database file");
    // The suffix is four characters long: "a.db.wal" has eight, so the first four, "a.db", name
    // the database to look for in the same folder.
    if (holds(logs, id) ||
        (name.ends_with(".wal") && holds(databases, at(name.substr(0, name.size() - 4), flags))))
      return destination_refusal(path, "the write-ahead log of an open database file");
  }
  // A folder of files replaced whole goes with everything in it.
  struct stat st {};
  // A link to a folder is not walked, since the rename would replace only the link.
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    std::vector<FileId> open = databases;
    open.insert(open.end(), logs.begin(), logs.end());
    if (auto held = folder_holds(folder, name, open, 0)) return destination_refusal(path, *held);
  }
  return std::nullopt;
}

std::variant<CopyDestination, engine::Refuse> copy_destination(Registry& registry,
                                                               std::string_view path) {
  if (auto r = refuse_open_database_destination(registry, path)) return *r;
  const std::string shown(path);
  // The callback keeps its own copy of the path text, because `path` is only a view, but it refers
  // to the registry, which must outlive it.
  engine::PlaceJudge judge = [&registry, shown](
                                 int folder,
                                 const std::string& name) -> std::optional<engine::PlaceFailure> {
    if (auto r = refuse_open_database_entry(registry, folder, name, shown))
      return engine::PlaceFailure{r->sqlstate, r->message, 0};
    return std::nullopt;
  };
  auto made = engine::StagedOutput::beside(engine_local_path(path), std::move(judge));
  if (!made.staged) {
    // A missing folder is reported as an undefined file, denied access as insufficient privilege,
    // and any other error as an I/O error.
    const std::string_view state = made.err == ENOENT ? sqlstate::kUndefinedFile
                                   : (made.err == EACCES || made.err == EPERM)
                                       ? sqlstate::kInsufficientPrivilege
                                       : sqlstate::kIoError;
    return refuse(state, "could not write file \"" + shown + "\": " + std::strerror(made.err));
  }
  CopyDestination out;
  // The path is read before the next line moves the pointer out of `made`.
  out.path = made.staged->path();
  out.staged = std::move(made.staged);
  return out;
}

}  // namespace orvand::shim
