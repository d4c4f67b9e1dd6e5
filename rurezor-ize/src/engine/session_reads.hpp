// A file the server reads on a session's behalf keeps the engine's rule:
// it is opened once, judged on the descriptor and read through it. Refused:
// the private files of any session (the primary database and its WAL in the
// session's private folder, under any name, hard links included) and all
// but regular files outside /proc and /sys.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "errors/mcp_error.hpp"
#include "platform/unique_fd.hpp"

namespace rurezor::engine {

/// The refusal of `path` when the open file `fd` may not be read, with the
/// engine's words; nothing when it may.
[[nodiscard]] std::expected<void, std::string> judge_session_read(int fd, std::string_view path);

/// A refusal as the server's error (PERMISSION_DENIED).
[[nodiscard]] errors::McpError session_read_error(std::string text);

/// The name that reaches the descriptor `fd` in this process.
[[nodiscard]] std::string descriptor_path(int fd);

}  // namespace rurezor::engine
