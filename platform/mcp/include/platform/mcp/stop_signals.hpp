#pragma once

// The signals a host or a terminal sends to stop a server (SIGTERM, SIGINT,
// SIGHUP) turned into an end of input. The first makes a descriptor readable:
// a session given it as its stop descriptor ends as when its input closes
// (running statements stopped, every started request answered, then the
// caller's clean-up). A second signal ends the process at once.

#include <expected>
#include <string>

namespace platform::mcp {

/// Installs the handlers (once per process; later calls answer the same
/// descriptor) and answers the descriptor that becomes readable on the first
/// signal. It stays readable.
[[nodiscard]] std::expected<int, std::string> stop_on_signals();

/// The first stop signal received, 0 while none was.
[[nodiscard]] int received_stop_signal() noexcept;

}  // namespace platform::mcp
