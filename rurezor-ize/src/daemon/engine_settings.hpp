// The switches every engine server this program starts gets, whether the
// shared daemon starts it for all sessions or a session for itself.
#pragma once

#include <filesystem>

#include "orvandb/process.hpp"

namespace rurezor::daemon {

/// Over TCP; two log files of at most 100M in `log_dir`; memory bounded by
/// `engine_memory_limit` (without a limit one statement over a small file
/// can take the machine, and every session with it).
[[nodiscard]] orvandb::ServerParameters engine_server_parameters(
    const std::filesystem::path& log_dir);

}  // namespace rurezor::daemon
