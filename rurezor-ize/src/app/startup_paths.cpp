#include "app/startup_paths.hpp"

#include <unistd.h>

#include <cstdlib>

#include "cli/utf8.hpp"

namespace rurezor::app {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> home_folder() {
  if (auto p = env("USERPROFILE")) return p;
  auto drive = env("HOMEDRIVE");
  auto path = env("HOMEPATH");
  if (drive && path) return *drive + *path;
  return env("HOME");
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
  return data / "orvandb" / "workspace.orvan";
}

std::string path_text(const std::filesystem::path& path) {
  return cli::to_utf8_lossy(path.native());
}

std::filesystem::path expand_home(const std::string& text) {
  if (text.starts_with("~/") || text.starts_with("~\\")) {
    if (auto home = home_folder()) return std::filesystem::path(*home) / text.substr(2);
  }
  return std::filesystem::path(text);
}

std::filesystem::path client_log_dir(const std::optional<std::string>& persistent_path_text) {
  if (persistent_path_text) {
    auto folder = expand_home(*persistent_path_text).parent_path();
    if (folder.empty()) return ".";
    return folder;
  }
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / ("rurezor-ize-" + std::to_string(::getpid()));
}

}  // namespace rurezor::app
