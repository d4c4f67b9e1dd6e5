// Checks of the file-system paths that tools receive. Every path a tool reads,
// writes or attaches passes one of these first and is replaced by the path the
// check returns. Messages show the path exactly as the caller wrote it.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "errors/mcp_error.hpp"

namespace rurezor::attach {

template <class T>
using PathResult = std::expected<T, errors::McpError>;

/// A file or directory to be read: absolute, existing, and a regular file or a
/// directory (a pipe or device would block the engine's reader). The
/// canonical path.
[[nodiscard]] PathResult<std::filesystem::path> validate_input_path(std::string_view path,
                                                                    std::string_view label);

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

}  // namespace rurezor::attach
