#pragma once
// Endpoint descriptors: "qnl.tcp://host:port", "tcp.libpq://host:port",
// "host:port", "[v6]:port", "qnl.pipe://host/pipe/name".

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "orvandb/core/client_error.hpp"

namespace orvandb::core {

class Endpoint {
 public:
  struct Tcp {
    std::string host;  // an IPv6 address without brackets
    std::uint16_t port = 0;
  };
  struct NamedPipe {
    std::string host;  // "." is the local machine
    std::string name;
  };

  Endpoint(Tcp tcp) : value_(std::move(tcp)) {}          // NOLINT
  Endpoint(NamedPipe pipe) : value_(std::move(pipe)) {}  // NOLINT

  static ClientResult<Endpoint> parse(std::string_view descriptor);
  static Endpoint tcp(std::string host, std::uint16_t port) { return Tcp{std::move(host), port}; }
  static Endpoint named_pipe(std::string host, std::string name) {
    return NamedPipe{std::move(host), std::move(name)};
  }

  [[nodiscard]] const Tcp* as_tcp() const noexcept { return std::get_if<Tcp>(&value_); }
  [[nodiscard]] const NamedPipe* as_pipe() const noexcept {
    return std::get_if<NamedPipe>(&value_);
  }

  /// "host:port", "[v6]:port", or the pipe path "\\host\pipe\name".
  [[nodiscard]] std::string display() const;

 private:
  std::variant<Tcp, NamedPipe> value_;
};

namespace endpoint {

/// "auto" gives 0; otherwise an unsigned 16-bit decimal with an optional "+".
ClientResult<std::uint16_t> parse_port(std::string_view text);

/// "\\{host}\pipe\{name}".
std::string pipe_path(std::string_view host, std::string_view name);

/// Where the local stand-in of a named pipe lives: pipes are served as Unix
/// domain sockets under `$XDG_RUNTIME_DIR/orvan-pipe/` (else `$TMPDIR`, else
/// /tmp). Only the local host "." can be reached.
ClientResult<std::filesystem::path> pipe_socket_path(std::string_view host, std::string_view name);

}  // namespace endpoint

}  // namespace orvandb::core
