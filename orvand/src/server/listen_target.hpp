#pragma once
// The listen descriptors of --listen-connection.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace orvand::server {

struct ListenTarget {
  enum class Kind : std::uint8_t { Tcp, Pipe, Grpc };
  Kind kind = Kind::Tcp;
  std::string host;  // Tcp, Grpc: numeric IPv4 ("localhost" → 127.0.0.1)
  std::uint16_t port = 0;
  std::string pipe_name;  // Pipe
};

/// A comma list of "qnl.tcp://host:port", "qnl.pipe://./pipe/<name>" and
/// "tcp.grpc://host:port".
std::expected<std::vector<ListenTarget>, std::string> parse_listen_connection(
    std::string_view text);

/// Where a pipe name lives as a Unix socket.
std::filesystem::path pipe_socket_path(const std::string& name);

}  // namespace orvand::server
