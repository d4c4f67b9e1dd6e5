#include "paths/session_log_dir.hpp"

#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "engine/engine.hpp"
#include "engine/private_dir.hpp"

namespace rurezor::paths {

namespace fs = std::filesystem;

fs::path log_dir(const std::optional<fs::path>& persistent_path) {
  if (persistent_path) {
    const fs::path expanded = engine::expand_home(*persistent_path);
    // A root or an empty path has no parent; a bare file name has an empty one.
    if (expanded.empty() || expanded.relative_path().empty()) return ".";
    return expanded.parent_path();
  }
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return temp / fmt::format("rurezor-ize-{}", ::getpid());
}

std::expected<fs::path, std::string> session_log_dir(
    const std::optional<fs::path>& persistent_path) {
  const fs::path wanted = log_dir(persistent_path);
  if (persistent_path) {
    if (auto made = engine::create_private_directories(wanted); !made)
      return std::unexpected(made.error());
    return wanted;
  }
  const auto pid = ::getpid();
  auto dir = engine::make_private_dir(wanted.parent_path(), [pid](std::uint64_t n) {
    return n == 0 ? fmt::format("rurezor-ize-{}", pid)
                  : fmt::format("rurezor-ize-{}-log-{}", pid, n);
  });
  if (!dir) return std::unexpected(dir.error());
  // Kept while the session runs; its end removes it once the log is closed.
  return dir->release();
}

}  // namespace rurezor::paths
