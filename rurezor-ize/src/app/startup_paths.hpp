#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace rurezor::app {

/// The explicit path unchanged; else `ORVANDB_PERSISTENT_DB` whatever it holds
/// (empty included); else the default location. Never fails.
std::optional<std::filesystem::path> resolve_persistent_db_path(
    const std::optional<std::string>& explicit_path);

/// "orvandb/workspace.orvan" in the per-user data folder (`$XDG_DATA_HOME`,
/// else `~/.local/share`); nothing when no such folder can be named.
std::optional<std::filesystem::path> default_persistent_db_path();

/// A path as text, ill-formed UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace rurezor::app
