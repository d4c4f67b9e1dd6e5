#pragma once
// Paths handed to a reader that expands glob patterns in every path it is
// given (the engine's file readers do).

#include <string>
#include <string_view>

namespace platform {

/// The path as a glob pattern that matches only itself: each `*`, `?` and
/// `[` in brackets of its own (`a[1].csv` becomes `a[[]1].csv`); a path
/// without them comes back unchanged. Other characters, a backslash among
/// them, are left as they are.
[[nodiscard]] std::string literal_glob_pattern(std::string_view path);

}  // namespace platform
