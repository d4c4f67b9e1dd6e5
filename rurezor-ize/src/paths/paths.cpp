/*
 * Turns path strings into canonical paths or an McpError by asking the file system, without
 * opening the target. The checks that return a PathResult demand an absolute path first, then let
 * fs::canonical follow links and drop dot components, and judge the kind of what was reached. A
 * target that is still missing cannot be canonicalised, so for it the parent is resolved and the
 * name appended as written; if something already sits there, the check for existing files takes
 * over. No state is shared, and a result holds only for the moment of the call.
 */
#include "paths/paths.hpp"

#include <string>
#include <system_error>

#include <fmt/format.h>

namespace rurezor::paths {

namespace fs = std::filesystem;
using errors::ErrorCode;
using errors::McpError;

namespace {

std::unexpected<McpError> fail(ErrorCode code, std::string message) {
  return std::unexpected(McpError::make(code, std::move(message)));
}

// Compares whole components, so a name such as "a..b" does not count.
bool has_dot_dot(const fs::path& path) {
  for (const auto& part : path)
    if (part == "..") return true;
  return false;
}

// Looks at the entry itself, so a link whose target is gone counts as existing. Such a path then
// goes to fs::canonical, which fails, instead of being taken for a free name. A lookup that fails
// counts as absent.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// The operating system's text for a failed resolution, without the library's
// own prefix.
std::string os_text(const std::error_code& ec) {
  return ec.message();
}

// The kind of a canonical path (links already followed): a regular file, a
// directory, or anything else.
fs::file_type kind_of(const fs::path& canonical) {
  // An error becomes `unknown`, which the caller's test for a regular file or directory refuses.
  std::error_code ec;
  auto st = fs::status(canonical, ec);
  return ec ? fs::file_type::unknown : st.type();
}

}  // namespace

PathResult<CheckedPath> validate_input_path(std::string_view path, std::string_view label) {
  const fs::path given{std::string(path)};
  if (!given.is_absolute())
    return fail(ErrorCode::InvalidArgument,
                fmt::format("{} path '{}' must be absolute", label, path));
  std::error_code ec;
  fs::path canonical = fs::canonical(given, ec);
  if (ec)
    return fail(ErrorCode::FileNotFound,
                fmt::format("Cannot resolve {} path '{}': {}", label, path, os_text(ec)));
  // A canonical path holds no ".." component: nothing is left to refuse.
  const fs::file_type kind = kind_of(canonical);
  // Judged after links are followed, so a link to a pipe is refused like the pipe itself.
  // fs::status opens nothing, so this test cannot block on one.
  if (kind != fs::file_type::regular && kind != fs::file_type::directory)
    return fail(ErrorCode::InvalidArgument,
                fmt::format("{} path '{}' is not a regular file or directory (pipes, sockets and "
                            "devices cannot be used)",
                            label, path));
  // Copied before `canonical` is moved from in the call below; for a path checked here both forms
  // are equal.
  fs::path for_engine = canonical;
  return CheckedPath(std::string(path), std::move(canonical), std::move(for_engine),
                     kind == fs::file_type::directory);
}

CheckedPath opened_file(std::string descriptor_path, std::string name) {
  // The descriptor path stays the one to open, while `resolved` is the name behind it:
  // "/proc/41/fd/7" may resolve to "/data/in.csv". The caller vouches for a regular file, hence
  // the fixed false.
  fs::path path(descriptor_path);
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) resolved = path;
  return CheckedPath(std::move(name), std::move(path), std::move(resolved), false);
}

PathResult<fs::path> prepare_output_path(std::string_view path, std::string_view label) {
  const fs::path given{std::string(path)};
  if (!given.is_absolute())
    return fail(ErrorCode::InvalidArgument,
                fmt::format("{} path '{}' must be absolute", label, path));
  // For an existing link the result is its target, so the write lands there and not on the link.
  if (exists_no_follow(given)) {
    auto checked = validate_input_path(path, label);
    if (!checked) return std::unexpected(std::move(checked).error());
    return checked->canonical();
  }
  const fs::path parent = given.parent_path();
  // The parent of "/" is "/" itself, which the second test catches.
  if (parent.empty() || parent == given)
    return fail(ErrorCode::InvalidArgument,
                fmt::format("{} path '{}' has no parent directory", label, path));
  const fs::path name = given.filename();
  // "/new/" has an empty file name. This is refused before any folder is created, so a bad name
  // leaves nothing behind.
  if (name.empty() || name == "." || name == "..")
    return fail(ErrorCode::InvalidArgument,
                fmt::format("{} path '{}' has no file-name component", label, path));
  std::error_code ec;
  if (!fs::exists(parent, ec)) {
    ec.clear();
    fs::create_directories(parent, ec);
    if (ec)
      return fail(ErrorCode::InternalError,
                  fmt::format("Failed to create parent directory for {} path '{}': {}", label, path,
                              os_text(ec)));
  }
  ec.clear();
  // fs::canonical needs an existing path, so this must follow the creation above.
  fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec)
    return fail(ErrorCode::FileNotFound,
                fmt::format("Parent directory of {} path '{}' does not exist: {}", label, path,
                            os_text(ec)));
  if (has_dot_dot(canonical_parent))
    return fail(
        ErrorCode::InvalidArgument,
        fmt::format("{} path '{}' resolves to a location containing '..' components", label, path));
  // With "/link" leading to "/srv/data", "/link/out.csv" becomes "/srv/data/out.csv".
  return canonical_parent / name;
}

// Stricter than the check for inputs: a directory is refused too.
PathResult<fs::path> validate_attach_path(std::string_view path) {
  const fs::path given{std::string(path)};
  if (!given.is_absolute())
    return fail(
        ErrorCode::InvalidArgument,
        fmt::format("Attach path '{}' must be absolute. Pass a full path to a local .orvan file.",
                    path));
  std::error_code ec;
  fs::path canonical = fs::canonical(given, ec);
  if (ec)
    return fail(ErrorCode::FileNotFound,
                fmt::format("Cannot resolve attach path '{}': {}", path, os_text(ec)));
  if (has_dot_dot(canonical))
    return fail(
        ErrorCode::InvalidArgument,
        fmt::format("Attach path '{}' resolves to a location containing '..' components", path));
  ec.clear();
  // The error code needs no test of its own: a failed status gives a type other than regular.
  if (fs::status(canonical, ec).type() != fs::file_type::regular)
    return fail(ErrorCode::InvalidArgument,
                fmt::format("Attach path '{}' is not a regular file. Pass a full path to a local "
                            ".orvan file.",
                            path));
  return canonical;
}

PathResult<fs::path> resolve_create_path(std::string_view path) {
  const fs::path given{std::string(path)};
  if (!given.is_absolute())
    return fail(
        ErrorCode::InvalidArgument,
        fmt::format("Attach path '{}' must be absolute. Pass a full path to a .orvan file.", path));
  // A directory or a dangling link at this name is thus refused, not returned as a file to create.
  if (exists_no_follow(given)) return validate_attach_path(path);
  const fs::path parent = given.parent_path();
  if (parent.empty() || parent == given)
    return fail(ErrorCode::InvalidArgument,
                fmt::format("Attach path '{}' has no parent directory", path));
  const fs::path name = given.filename();
  if (name.empty() || name == "." || name == "..")
    return fail(ErrorCode::InvalidArgument,
                fmt::format("Attach path '{}' has no file-name component", path));
  std::error_code ec;
  // Doubles as the test that the parent exists, since no folder is made here.
  fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec)
    return fail(ErrorCode::FileNotFound,
                fmt::format("Parent directory of attach path '{}' does not exist: {}. Create the "
                            "directory first or use on_missing='error'.",
                            path, os_text(ec)));
  if (has_dot_dot(canonical_parent))
    return fail(
        ErrorCode::InvalidArgument,
        fmt::format("Attach path '{}' resolves to a location containing '..' components", path));
  return canonical_parent / name;
}

// Works on the text alone and never asks the file system. For "a/../b" the parts are "a" and then
// "..", which ends the search with true.
bool has_parent_component(std::string_view path) noexcept {
  std::size_t start = 0;
  for (;;) {
    const auto end = path.find_first_of("/\\", start);
    // After a trailing separator `start` equals the length; substr allows that and gives an empty
    // part, so nothing is thrown from this noexcept function.
    const auto part = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (part == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace rurezor::paths
