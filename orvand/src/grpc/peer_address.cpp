/*
 * Parses the peer text strictly: whatever is not an IPv4 host with a port from 1 to 65535 gives no
 * address.
 */
#include "grpc/peer_address.hpp"

#include <arpa/inet.h>

#include <cstdint>
#include <string_view>

namespace orvand::grpc_service {

std::optional<sockaddr_in> ipv4_peer(const std::string& peer) {
  constexpr std::string_view kScheme = "ipv4:";
  if (!peer.starts_with(kScheme)) return std::nullopt;
  const auto colon = peer.rfind(':');
  if (colon == std::string::npos || colon < kScheme.size()) return std::nullopt;
  const std::string host = peer.substr(kScheme.size(), colon - kScheme.size());
  const std::string port = peer.substr(colon + 1);
  // At most five digits, so stoi cannot overflow; 99999 gets through here and fails the range
  // check.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const int number = std::stoi(port);
  if (number <= 0 || number > 65535) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(number));
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return std::nullopt;
  return a;
}

}  // namespace orvand::grpc_service
