#pragma once

// The staging tables a session makes while it loads: a merge's incoming rows
// and a copy's replacement table. Each name carries the id of the process
// that made it, so that a later session can tell a table whose maker ended
// without dropping it (a killed process, a lost engine) from one that a live
// session is still filling.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"

namespace rurezor::engine {

/// "__orvandb_merge_{name}_{pid}_{nanos}_{seq}" (the name of the merge's
/// target with every character outside [A-Za-z0-9] written as "_").
inline constexpr std::string_view kMergeStagingPrefix = "__orvandb_merge_";
/// "_orvandb_copy_{pid}_{n}".
inline constexpr std::string_view kCopyStagingPrefix = "_orvandb_copy_";

/// The id of the process that made a staging table of either form, read back
/// from its name; none for any other name (or an id that is no process's).
[[nodiscard]] std::optional<pid_t> staging_table_owner(std::string_view table);

/// Drops every staging table in the public schema of `database` whose maker
/// is gone; the names dropped, in the engine's listing order. A table that
/// cannot be dropped is left (and not named); only the listing can fail.
[[nodiscard]] Expected<std::vector<std::string>> remove_orphaned_staging_tables(
    Engine& engine, std::string_view database);

/// `remove_orphaned_staging_tables` with its outcome logged: the tables
/// removed at info, a listing that failed as a warning. Run on every writable
/// database a session opens (its primary, its persistent database and each
/// writable attachment).
void sweep_orphaned_staging_tables(Engine& engine, std::string_view database);

}  // namespace rurezor::engine
