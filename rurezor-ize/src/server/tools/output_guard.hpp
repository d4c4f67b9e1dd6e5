#pragma once

// The check every tool that writes a file runs first: its destination must
// not be a database file that the engine has open.

#include <filesystem>
#include <string_view>
#include <vector>

#include "server/server.hpp"

namespace rurezor::server {

/// PERMISSION_DENIED when `path` is, or leads to, one of the session's own
/// database files (the primary, the persistent database, an attachment) or
/// any other database file the engine holds open, or the write-ahead log of
/// one. Nothing is created or changed.
[[nodiscard]] Result<void> refuse_open_database_output(const OrvanDbServer& server,
                                                       EngineView& engine, std::string_view path,
                                                       std::string_view label);

/// The session's own database files (the primary, the persistent database,
/// the attachments): what a staged write judges its destination against
/// again in the folder it renames into.
[[nodiscard]] std::vector<std::filesystem::path> own_database_files(const OrvanDbServer& server,
                                                                    EngineView& engine);

}  // namespace rurezor::server
