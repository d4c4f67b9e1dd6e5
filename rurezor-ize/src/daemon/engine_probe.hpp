#pragma once
// Whether the daemon's engine server still answers on its endpoint, asked in
// a way that needs no session of its own: a crowd of sessions that has taken
// every connection the engine admits must not make a live engine look dead.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace rurezor::daemon {

/// The port of a "host:port" or "[v6]:port" endpoint, 1 to 65535; none for
/// any other form (one with a scheme among them).
[[nodiscard]] std::optional<std::uint16_t> endpoint_port(std::string_view endpoint) noexcept;

/// True when the engine at `endpoint` ("host:port" on the loopback) answers
/// the wire protocol's encryption request within `timeout`: it reads the
/// request and replies, whatever its load, before any session is admitted.
[[nodiscard]] bool engine_answers(std::string_view endpoint, std::chrono::milliseconds timeout);

}  // namespace rurezor::daemon
