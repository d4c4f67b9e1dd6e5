/*
 * Turns the comma list into listen targets, accepting or refusing it as a whole: the first bad
 * item returns an error and the targets parsed before it are dropped. TCP and gRPC items share one
 * host and port check; pipe items yield a bare name, which is turned into a socket path
 * separately.
 */
#include "server/listen_target.hpp"

#include <arpa/inet.h>

#include <cstdlib>

#include <fmt/format.h>

#include "platform/text/port.hpp"

namespace orvand::server {
namespace {

std::expected<std::pair<std::string, std::uint16_t>, std::string> host_port(std::string_view text) {
  // The last colon splits the text, so "::1:80" gives the host "::1", which is then refused as not
  // IPv4.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return std::unexpected(fmt::format("\"{}\" is not host:port", text));
  std::string host(text.substr(0, colon));
  if (host == "localhost" || host.empty()) host = "127.0.0.1";
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) != 1) {
    return std::unexpected("listen host \"" + host + "\" is not an IPv4 address");
  }
  // Only loopback: the server trusts every client and speaks no TLS.
  if ((ntohl(a.s_addr) >> 24) != 127) {
    return std::unexpected("listen host \"" + host + "\" is not a loopback address");
  }
  std::string_view port = text.substr(colon + 1);
  const auto v = platform::parse_port_number(port);
  if (!v) return std::unexpected(fmt::format("listen port \"{}\" is not valid", port));
  return std::pair{host, *v};
}

}  // namespace

std::expected<std::vector<ListenTarget>, std::string> parse_listen_connection(
    std::string_view text) {
  std::vector<ListenTarget> out;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // The rest is cut off before the item is looked at, so skipping an item still moves the loop
    // on; without a comma the rest becomes empty and this item is the last.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // Blank items are skipped, so a trailing comma is accepted; a list of nothing but blanks ends
    // in the error after the loop.
    if (item.empty()) continue;
    ListenTarget target;
    if (item.starts_with("qnl.tcp://")) {
      auto hp = host_port(item.substr(10));
      if (!hp) return std::unexpected(hp.error());
      target.kind = ListenTarget::Kind::Tcp;
      target.host = hp->first;
      target.port = hp->second;
    } else if (item.starts_with("tcp.grpc://")) {
      auto hp = host_port(item.substr(11));
      if (!hp) return std::unexpected(hp.error());
      target.kind = ListenTarget::Kind::Grpc;
      target.host = hp->first;
      target.port = hp->second;
    } else if (item.starts_with("qnl.pipe://")) {
      std::string_view rest = item.substr(11);
      std::size_t at = rest.find("/pipe/");
      if (at == std::string_view::npos || rest.substr(0, at) != ".") {
        return std::unexpected("pipe descriptor \"" + std::string(item) +
                               "\" is not qnl.pipe://./pipe/<name>");
      }
      std::string name(rest.substr(at + 6));
      // The name becomes a single path component in pipe_socket_path, so a slash or a dot name,
      // which could lead out of the socket folder, is refused.
      if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        return std::unexpected("pipe name \"" + name + "\" is not valid");
      }
      target.kind = ListenTarget::Kind::Pipe;
      target.pipe_name = name;
    } else {
      return std::unexpected(fmt::format("listen descriptor \"{}\" is not understood", item));
    }
    out.push_back(std::move(target));
  }
  if (out.empty()) return std::unexpected("no listen descriptor given");
  return out;
}

std::filesystem::path pipe_socket_path(const std::string& name) {
  const char* base = std::getenv("XDG_RUNTIME_DIR");
  // An empty variable counts as unset; otherwise the path would turn out relative to the working
  // directory.
  if (!base || !*base) base = std::getenv("TMPDIR");
  if (!base || !*base) base = "/tmp";
  return std::filesystem::path(base) / "orvan-pipe" / name;
}

}  // namespace orvand::server
