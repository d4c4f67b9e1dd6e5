#pragma once
// Reading the first packet of a connection from its socket: the length word,
// its bounds, a body that grows only with the bytes that arrive, and its
// decoding. The session answers what it reads; the fuzz target drives the
// same code over a real socket.

#include <expected>
#include <optional>

#include "wire/frontend.hpp"
#include "wire/socket_stream.hpp"

namespace orvand::wire {

/// Why no first packet was read: the stream ended, stalled or was stopped
/// (`io`), or the bytes were refused (`refused`, answered with a FATAL).
struct StartupReadFailure {
  IoStatus io = IoStatus::Ok;
  std::optional<WireError> refused;
};

std::expected<FirstPacket, StartupReadFailure> read_first_packet(SocketStream& io);

}  // namespace orvand::wire
