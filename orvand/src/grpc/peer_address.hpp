#pragma once
// The caller's address as gRPC reports it.

#include <netinet/in.h>

#include <optional>
#include <string>

namespace orvand::grpc_service {

/// The peer address gRPC reports for a call, "ipv4:127.0.0.1:54321"; none
/// for any other form.
std::optional<sockaddr_in> ipv4_peer(const std::string& peer);

}  // namespace orvand::grpc_service
