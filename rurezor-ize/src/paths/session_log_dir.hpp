#pragma once

// The folder a session's logs go to: its client log and, with a private
// engine server, that server's logs. The session's start makes it once and
// hands it to every engine start of the session.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace rurezor::paths {

/// Where the session's logs go: the persistent file's folder ("." when it
/// has none), else "rurezor-ize-<pid>" in the temporary folder.
[[nodiscard]] std::filesystem::path log_dir(
    const std::optional<std::filesystem::path>& persistent_path);

/// The session's log folder, made: beside a persistent file its folder
/// (missing folders made 0700); else, in the shared temporary folder,
/// "rurezor-ize-<pid>" made exclusively (a taken name moves on to
/// "rurezor-ize-<pid>-log-<n>"), which the session removes at a clean end.
/// A failure gives its reason.
[[nodiscard]] std::expected<std::filesystem::path, std::string> session_log_dir(
    const std::optional<std::filesystem::path>& persistent_path);

}  // namespace rurezor::paths
