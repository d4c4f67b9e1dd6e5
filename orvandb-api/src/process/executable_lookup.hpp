#pragma once
// Where the engine executable is: an explicit path, `ORVAND_PATH` (a file or a
// folder), else `.orvand/current/orvand` in the working directory or an ancestor.

#include <filesystem>
#include <optional>
#include <string>

#include "orvandb/error.hpp"

namespace orvandb::process_detail {

/// The name of the variable that points at the engine executable or its folder.
inline constexpr const char* kOrvandPathVariable = "ORVAND_PATH";

/// `orvand_path` is the variable's raw value (absent when unset); `cwd` the
/// working directory (absent when it cannot be read).
[[nodiscard]] Result<std::filesystem::path> locate_executable(
    const std::optional<std::filesystem::path>& explicit_path,
    const std::optional<std::string>& orvand_path, const std::optional<std::filesystem::path>& cwd);

/// Reads the variable and the working directory, then `locate_executable`.
[[nodiscard]] Result<std::filesystem::path> find_executable(
    const std::optional<std::filesystem::path>& explicit_path);

/// The working directory, or nothing when it cannot be read.
[[nodiscard]] std::optional<std::filesystem::path> current_directory();

}  // namespace orvandb::process_detail
