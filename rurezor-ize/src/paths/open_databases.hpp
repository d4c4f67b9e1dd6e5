// Destinations a write must never touch: a database file that the engine has
// open, for this session or for any other, and its write-ahead log.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "paths/paths.hpp"

namespace rurezor::paths {

/// PERMISSION_DENIED when `path` is, or leads to (through links, or as a hard
/// link of it), a database file that the engine has open, or the write-ahead
/// log of one (`<file>.wal`, judged by its database file). `own` holds the
/// session's own database files; any other file is judged by the lock that
/// the engine holds on every database file it has open. A relative path, or
/// one with a `..` component, is left to the path checks.
[[nodiscard]] PathResult<void> refuse_open_database(std::string_view path,
                                                    std::span<const std::filesystem::path> own,
                                                    std::string_view label);

/// The same judgement for the entry `name` of the open folder `folder`, the
/// one a rename into that folder replaces: the entry itself, where a link
/// there leads, and for a `.wal` name its database file beside it. The
/// message names `shown`.
[[nodiscard]] PathResult<void> refuse_open_database_at(int folder, std::string_view name,
                                                       std::span<const std::filesystem::path> own,
                                                       std::string_view label,
                                                       std::string_view shown);

}  // namespace rurezor::paths
