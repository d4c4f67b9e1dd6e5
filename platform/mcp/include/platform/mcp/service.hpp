#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "platform/mcp/handler.hpp"

namespace platform::mcp {

struct ServeOptions {
  int input_fd = 0;
  int output_fd = 1;
  /// When not -1, a descriptor whose becoming readable ends the input as if
  /// it had closed (see `stop_on_signals`).
  int stop_fd = -1;
  /// Worker threads for short requests; 0 means one per processor.
  std::size_t workers = 0;
  /// Longer input lines are refused with a parse error instead of being held in memory.
  std::size_t max_line_bytes = std::size_t{256} << 20;
};

/// Why a session did not get past its opening handshake.
struct InitError {
  std::string text;  ///< debug form, e.g. "connection closed: initialize request"
  /// The input ended before any message (blank lines aside) was read: no
  /// client ever spoke, which its caller may take for a quiet end.
  bool nothing_received = false;
};

/// Serves one MCP session: newline-delimited JSON-RPC 2.0 read from `input_fd`
/// and written to `output_fd`. The session opens with "initialize" (answered by
/// `handler.initialize`) and the "notifications/initialized" notification; then
/// every request runs as a task of its own until the input stream ends, and
/// returns once every started request has been answered.
/// Lines that are not JSON, or not JSON-RPC, get a JSON-RPC error and never end
/// the session. Fails only when the handshake does not complete.
std::expected<void, InitError> serve(ServerHandler& handler, const ServeOptions& options = {});

}  // namespace platform::mcp
