/*
 * Reads an endpoint from text, prints it again and maps a named pipe to a socket path in the file
 * system. Endpoint::parse() tells the forms apart by their prefix and gives a TCP host and port or
 * a pipe host and name. It checks only the shape of the text; whether a pipe host can be reached
 * is decided later by pipe_socket_path(). Failures come back as Connection errors.
 */
#include "orvandb/core/client/endpoint.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/text/port.hpp"

namespace orvandb::core {

namespace {

ClientError connection_error(std::string message) {
  return ClientError::make(ClientErrorKind::Connection, std::move(message));
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

namespace endpoint {

// The word `auto` gives port 0; other text must be a number that parse_port_number() accepts.
ClientResult<std::uint16_t> parse_port(std::string_view text) {
  if (text == "auto") return 0;
  if (auto port = platform::parse_port_number(text)) return *port;
  return std::unexpected(connection_error(fmt::format("Invalid port number: '{}'", text)));
}

// Host `.` and name `orvan` give `\\.\pipe\orvan`.
std::string pipe_path(std::string_view host, std::string_view name) {
  return fmt::format("\\\\{}\\pipe\\{}", host, name);
}

ClientResult<std::filesystem::path> pipe_socket_path(std::string_view host, std::string_view name) {
  if (host != ".") {
    return std::unexpected(connection_error(
        fmt::format("named pipe host '{}' is not reachable: only the local host '.' is", host)));
  }
  // The name becomes the last part of a path. A slash or a dot name would point outside the pipe
  // directory, and an empty name at the directory itself.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return std::unexpected(connection_error(fmt::format("Invalid named pipe name: '{}'", name)));
  }
  // Takes the first of XDG_RUNTIME_DIR, TMPDIR and /tmp that is set; an empty variable counts as
  // unset. Both ends of a pipe must see the same value here to arrive at the same path. Nothing is
  // created or looked up on disk.
  const char* base = std::getenv("XDG_RUNTIME_DIR");
  if (base == nullptr || *base == '\0') base = std::getenv("TMPDIR");
  if (base == nullptr || *base == '\0') base = "/tmp";
  return std::filesystem::path(base) / "orvan-pipe" / std::string(name);
}

}  // namespace endpoint

ClientResult<Endpoint> Endpoint::parse(std::string_view descriptor) {
  constexpr std::string_view kDomain = "qnl.domain://";
  constexpr std::string_view kPipe = "qnl.pipe://";
  if (descriptor.size() >= 13 && starts_with(descriptor, kDomain)) {
    return std::unexpected(
        connection_error("Unix domain sockets are not supported on this platform"));
  }
  if (starts_with(descriptor, kPipe)) {
    std::string_view after = descriptor.substr(kPipe.size());
    auto sep = after.find("/pipe/");
    if (sep == std::string_view::npos) {
      return std::unexpected(connection_error(
          fmt::format("Invalid named pipe format: '{}'. Expected 'qnl.pipe://<host>/pipe/<name>'",
                      descriptor)));
    }
    std::string_view name = after.substr(sep + 6);
    if (name.empty()) return std::unexpected(connection_error("Named pipe name cannot be empty"));
    return Endpoint(NamedPipe{std::string(after.substr(0, sep)), std::string(name)});
  }
  // Both TCP prefixes are optional and 10 and 12 characters long; bare `host:port` text takes the
  // same path from here on.
  std::string_view r = descriptor;
  if (starts_with(r, "qnl.tcp://")) {
    r.remove_prefix(10);
  } else if (starts_with(r, "tcp.libpq://")) {
    r.remove_prefix(12);
  }
  // Brackets keep the colons of an IPv6 address apart from the one before the port. `[::1]:5432`
  // gives host `::1`, stored without brackets, and port 5432.
  if (!r.empty() && r.front() == '[') {
    auto close = r.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected(connection_error(fmt::format("Invalid IPv6 address format: '{}'", r)));
    }
    std::string host(r.substr(1, close - 1));
    std::string_view after = r.substr(close + 1);
    if (after.empty() || after.front() != ':') {
      return std::unexpected(connection_error(fmt::format("Missing port in: '{}'", r)));
    }
    auto port = endpoint::parse_port(after.substr(1));
    if (!port) return std::unexpected(std::move(port).error());
    return Endpoint(Tcp{std::move(host), *port});
  }
  // The last colon is the separator, so the host may itself hold colons: `::1:5432` gives `::1`
  // and 5432.
  auto colon = r.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(
        connection_error(fmt::format("Invalid endpoint format: '{}'. Expected 'host:port'", r)));
  }
  if (colon == 0) return std::unexpected(connection_error("Host cannot be empty"));
  auto port = endpoint::parse_port(r.substr(colon + 1));
  if (!port) return std::unexpected(std::move(port).error());
  return Endpoint(Tcp{std::string(r.substr(0, colon)), *port});
}

// A host with a colon gets its brackets back, so parse() can read the text of a TCP endpoint
// again. A pipe is shown as a backslash path, which endpoint_from_pipe_path() reads, not parse().
std::string Endpoint::display() const {
  if (const auto* tcp = as_tcp()) {
    if (tcp->host.find(':') != std::string::npos)
      return fmt::format("[{}]:{}", tcp->host, tcp->port);
    return fmt::format("{}:{}", tcp->host, tcp->port);
  }
  const auto& pipe = std::get<NamedPipe>(value_);
  return endpoint::pipe_path(pipe.host, pipe.name);
}

}  // namespace orvandb::core
