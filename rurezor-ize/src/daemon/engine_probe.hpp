#pragma once
// Whether the daemon's engine server still answers on its endpoint, asked in
// a way that needs no session of its own: a crowd of sessions that has taken
// every connection the engine admits must not make a live engine look dead.

#include <chrono>
#include <string_view>

namespace rurezor::daemon {

/// True when the engine at `endpoint` ("host:port" on the loopback) answers
/// the wire protocol's encryption request within `timeout`: it reads the
/// request and replies, whatever its load, before any session is admitted.
[[nodiscard]] bool engine_answers(std::string_view endpoint, std::chrono::milliseconds timeout);

}  // namespace rurezor::daemon
