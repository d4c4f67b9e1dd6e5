// Checks of the file-system paths that tools receive. Every path a tool reads,
// writes or attaches passes one of these first and is replaced by the path the
// check returns. Messages show the path exactly as the caller wrote it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "errors/mcp_error.hpp"

namespace rurezor::paths {

template <class T>
using PathResult = std::expected<T, errors::McpError>;

/// A path to be read, as `validate_input_path` found it (absolute, existing,
/// a regular file or a directory) or as `opened_file` was given it. Only
/// those two make one, so whatever takes it need not look again.
class CheckedPath {
 public:
  /// The path as the caller wrote it; messages show it so.
  [[nodiscard]] const std::string& given() const { return given_; }
  /// The path with every link and dot resolved; for an opened file, the
  /// descriptor path itself.
  [[nodiscard]] const std::filesystem::path& canonical() const { return canonical_; }
  /// A directory rather than a regular file.
  [[nodiscard]] bool is_directory() const { return directory_; }

 private:
  friend PathResult<CheckedPath> validate_input_path(std::string_view path, std::string_view label);
  friend CheckedPath opened_file(std::string descriptor_path);
  CheckedPath(std::string given, std::filesystem::path canonical, bool directory)
      : given_(std::move(given)), canonical_(std::move(canonical)), directory_(directory) {}

  std::string given_;
  std::filesystem::path canonical_;
  bool directory_ = false;
};

/// A file or directory to be read: absolute, existing, and a regular file or a
/// directory (a pipe or device would block the engine's reader).
[[nodiscard]] PathResult<CheckedPath> validate_input_path(std::string_view path,
                                                          std::string_view label);

/// A regular file the caller opened and judged itself, read through the
/// descriptor path it gives (a watched folder's data file).
[[nodiscard]] CheckedPath opened_file(std::string descriptor_path);

/// A file to be written. An existing path is checked as an input; otherwise the
/// missing parent directories are created and the canonical parent joined with
/// the file name is returned. Whether to overwrite is the writer's decision.
[[nodiscard]] PathResult<std::filesystem::path> prepare_output_path(std::string_view path,
                                                                    std::string_view label);

/// Whether any component of `path` is `..`, with "/" and "\\" both separating
/// components (a name such as a..b.csv is no such component).
[[nodiscard]] bool has_parent_component(std::string_view path) noexcept;

/// An existing database file to attach: its canonical path.
[[nodiscard]] PathResult<std::filesystem::path> validate_attach_path(std::string_view path);

/// A database file that an attachment may create: the canonical path of an
/// existing file, else the canonical (existing) parent joined with the file name.
/// Creates nothing.
[[nodiscard]] PathResult<std::filesystem::path> resolve_create_path(std::string_view path);

}  // namespace rurezor::paths
