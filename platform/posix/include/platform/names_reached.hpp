#pragma once
// Every name a path leads to through symbolic links: judging a destination
// by each of them catches a link to a file that must not be written.

#include <filesystem>
#include <system_error>
#include <vector>

namespace platform {

/// The path and every name its links lead to, in order; the last one with its
/// folders' links resolved too. A dangling link still names its target. More
/// than 40 links in one chain is a loop, and the chain is cut there.
inline std::vector<std::filesystem::path> names_reached(const std::filesystem::path& given) {
  namespace fs = std::filesystem;
  constexpr int kMaxLinks = 40;
  std::vector<fs::path> out{given};
  fs::path at = given;
  std::error_code ec;
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    if (!fs::is_symlink(fs::symlink_status(at, ec))) break;
    const fs::path target = fs::read_symlink(at, ec);
    if (ec) break;
    at = target.is_absolute() ? target : at.parent_path() / target;
    out.push_back(at.lexically_normal());
  }
  const fs::path resolved = fs::weakly_canonical(at, ec);
  if (!ec) out.push_back(resolved);
  return out;
}

}  // namespace platform
