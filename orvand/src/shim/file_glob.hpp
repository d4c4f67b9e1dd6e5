#pragma once
// The files a path pattern matches, listed as the engine's glob lists them,
// so that each can be opened and judged before the engine reads it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvand::shim {

/// One statement may not hold more descriptors than this at once; a glob
/// stops listing soon past it.
inline constexpr std::size_t kMaxFiles = 4096;

/// Whether `p` holds a wildcard (`*`, `?` or `[`).
inline bool is_glob(std::string_view p) {
  return p.find_first_of("*?[") != std::string_view::npos;
}

/// The files `pattern` matches, sorted, each once: `*`, `?` and `[…]`
/// within one part (dot files included), `**` for any number of folders
/// (never through a link to a folder); files only.
std::vector<std::string> glob_files(const std::string& pattern);

}  // namespace orvand::shim
