// Checks of the file-system paths that tools receive. A path to be read is
// checked once, by `validate_input_path`, into a `CheckedPath` that the
// readers take: they open its canonical form and name the file in messages
// exactly as the caller wrote it. A path to be written or attached is checked
// into the canonical path that is then used. Whether a file may be read (the
// engine's rule on private files) is judged later, on the descriptor that is
// read, not here.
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
  /// The path as the caller wrote it (a watched file: its name in its
  /// folder); messages show it so, and its extension tells the format.
  [[nodiscard]] const std::string& given() const { return given_; }
  /// What the system opens: the path with every link and dot resolved; for
  /// an opened file, its descriptor path.
  [[nodiscard]] const std::filesystem::path& canonical() const { return canonical_; }
  /// What the engine server, another process, is told to read: the
  /// canonical path; for an opened file, the name its descriptor reaches
  /// (the descriptor path itself when that cannot be resolved).
  [[nodiscard]] const std::filesystem::path& for_engine() const { return for_engine_; }
  /// A directory rather than a regular file.
  [[nodiscard]] bool is_directory() const { return directory_; }

 private:
  friend PathResult<CheckedPath> validate_input_path(std::string_view path, std::string_view label);
  friend CheckedPath opened_file(std::string descriptor_path, std::string name);
  CheckedPath(std::string given, std::filesystem::path canonical, std::filesystem::path for_engine,
              bool directory)
      : given_(std::move(given)),
        canonical_(std::move(canonical)),
        for_engine_(std::move(for_engine)),
        directory_(directory) {}

  std::string given_;
  std::filesystem::path canonical_;
  std::filesystem::path for_engine_;
  bool directory_ = false;
};

/// A file or directory to be read: absolute, existing, and a regular file or a
/// directory (a pipe or device would block the engine's reader).
[[nodiscard]] PathResult<CheckedPath> validate_input_path(std::string_view path,
                                                          std::string_view label);

/// A regular file the caller opened and judged itself (a watched folder's
/// data file), read through the descriptor path it gives and known by `name`.
[[nodiscard]] CheckedPath opened_file(std::string descriptor_path, std::string name);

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
