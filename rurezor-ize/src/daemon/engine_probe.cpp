/*
 * Finds out whether an engine server is alive by connecting to its loopback port, sending an
 * encryption request and waiting for one reply byte. The port is cut from the endpoint text first,
 * so an endpoint without a usable port counts as not answering. Connecting and waiting for the
 * reply draw on one deadline.
 */
#include "daemon/engine_probe.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "daemon/peer_check.hpp"
#include "daemon/tcp.hpp"
#include "platform/text/port.hpp"

namespace rurezor::daemon {

std::optional<std::uint16_t> endpoint_port(std::string_view endpoint) noexcept {
  // A URL is refused here because its last colon need not stand before a port. Otherwise the last
  // colon decides, so "[::1]:5432" gives 5432 despite the colons in the address.
  if (endpoint.find("://") != std::string_view::npos) return std::nullopt;
  const auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = platform::parse_port_number(endpoint.substr(colon + 1));
  if (!port || *port == 0) return std::nullopt;
  return port;
}

bool engine_answers(std::string_view endpoint, std::chrono::milliseconds timeout) {
  const auto port = endpoint_port(endpoint);
  if (!port) return false;

  // Taken before connecting, so time spent there shortens the wait: of 500 ms, a connect that
  // takes 200 leaves about 300 for the reply.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto fd = tcp::connect_loopback(*port, timeout);
  if (!fd || !server_is_same_user(fd->get())) return false;
  // SSLRequest: length 8, code 80877103. The reply is one byte ('N' here).
  static constexpr std::array<char, 8> kSslRequest{0,    0,   0, 8, 0x04, static_cast<char>(0xd2),
                                                   0x16, 0x2f};
  if (!tcp::write_all(fd->get(), std::string_view(kSslRequest.data(), kSslRequest.size())))
    return false;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd->get(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // A signal restarts the wait with the time left computed anew, so repeated signals cannot
    // stretch the deadline.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char reply = 0;
    const auto n = ::recv(fd->get(), &reply, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    // Whatever the byte's value, it proves that the server read the request; 0 means the server
    // closed without answering.
    return n == 1;
  }
}

}  // namespace rurezor::daemon
