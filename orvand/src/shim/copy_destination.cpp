#include "shim/copy_destination.hpp"

#include <sys/stat.h>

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

bool holds(const std::vector<FileId>& ids, const std::optional<FileId>& id) {
  return id && std::find(ids.begin(), ids.end(), *id) != ids.end();
}

}  // namespace

std::optional<engine::Refuse> refuse_open_database_destination(Registry& registry,
                                                               std::string_view path) {
  const std::string local = engine_local_path(path);
  if (local.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path given = fs::absolute(fs::path(local), ec);
  if (ec) return std::nullopt;
  std::vector<FileId> databases, logs;
  std::vector<fs::path> database_names;
  for (const auto& file : registry.open_files()) {
    databases.push_back(FileId{file.dev, file.ino});
    database_names.emplace_back(file.path);
    if (auto wal = id_of(file.path + ".wal")) logs.push_back(*wal);
  }
  const auto refusal = [&](std::string_view what) {
    return refuse(sqlstate::kInsufficientPrivilege,
                  "Refusing to write COPY TO path '" + std::string(path) + "': it is " +
                      std::string(what) + " (choose another path)");
  };
  for (const auto& name : platform::names_reached(given)) {
    const auto id = id_of(name);
    if (holds(databases, id)) return refusal("an open database file");
    if (holds(logs, id)) return refusal("the write-ahead log of an open database file");
    // A write-ahead log need not exist while its database is open.
    if (name.extension() == ".wal") {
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

std::variant<CopyDestination, engine::Refuse> copy_destination(Registry& registry,
                                                               std::string_view path) {
  if (auto r = refuse_open_database_destination(registry, path)) return *r;
  CopyDestination out;
  out.staged = engine::StagedOutput::beside(engine_local_path(path));
  out.path = out.staged ? out.staged->path() : std::string(path);
  return out;
}

}  // namespace orvand::shim
