/*
 * Chooses the database path from an explicit value, the environment or the per-user data folder,
 * in that order, and renders paths as text.
 */
#include "app/startup_paths.hpp"
#include "platform/text/utf8.hpp"

#include <cstdlib>

namespace rurezor::app {
namespace {

// Keeps an unset variable apart from an empty one: `resolve_persistent_db_path` accepts an empty
// value, while the default location passes over it.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<std::filesystem::path> resolve_persistent_db_path(
    const std::optional<std::string>& explicit_path) {
  if (explicit_path) return std::filesystem::path(*explicit_path);
  if (auto v = env("ORVANDB_PERSISTENT_DB")) return std::filesystem::path(*v);
  return default_persistent_db_path();
}

std::optional<std::filesystem::path> default_persistent_db_path() {
  std::filesystem::path data;
  // A relative XDG_DATA_HOME is to be ignored, like an unset one.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    data = *xdg;
  } else if (auto home = env("HOME"); home && !home->empty()) {
    data = std::filesystem::path(*home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  // With no usable XDG_DATA_HOME and HOME=/home/u this is
  // /home/u/.local/share/orvandb/workspace.orvan.
  return data / "orvandb" / "workspace.orvan";
}

std::string path_text(const std::filesystem::path& path) {
  return platform::utf8::lossy_per_byte(path.native());
}

}  // namespace rurezor::app
