#pragma once
// The lifeline to the process that started the engine: connect back, write
// the endpoint descriptor once, then watch the connection. Its end, any
// byte on it or an error stops the engine.

#include <chrono>
#include <expected>
#include <string>

#include "wire/unique_fd.hpp"

namespace orvand::process {

struct HostPort {
  std::string host;
  unsigned short port = 0;
};

/// Accepts "qnl.tcp://H:P", "tcp://H:P" and "H:P".
std::expected<HostPort, std::string> parse_callback_address(std::string_view text);

/// Connects to the address, retrying every 100 ms until `deadline` passes.
std::expected<wire::UniqueFd, std::string> connect_callback(const HostPort& address,
                                                            std::chrono::milliseconds deadline);

/// Writes one length byte and the descriptor (1 to 255 bytes).
std::expected<void, std::string> send_descriptor(int fd, std::string_view descriptor);

}  // namespace orvand::process
