#pragma once
// The header of one client message after the first packet. The length is
// checked against what the message's type may carry in the phase the session
// is in before any byte of the body is read, so that an announced length no
// such message can have ends the connection without memory taken for it.

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>

#include "wire/socket_stream.hpp"

namespace orvand::wire {

/// What a session reads: the password messages of authentication, ordinary
/// messages, or the stream of a COPY FROM STDIN.
enum class FramePhase : std::uint8_t { Authentication, Ready, CopyIn };

/// A body that is streamed or dropped in pieces, never held whole.
inline constexpr std::uint64_t kStreamedBody = std::numeric_limits<std::uint64_t>::max();

/// The longest body a message of this type may announce in `phase`;
/// nullopt for a type that is not accepted there.
std::optional<std::uint64_t> frame_body_limit(FramePhase phase, char tag);

struct FrameHeader {
  char tag = 0;
  std::uint64_t body_length = 0;
};

/// Io: the read did not complete (`io` says why). Length: a length below 4
/// or beyond the type's limit. Type: a type the phase does not accept
/// (`tag` is set).
struct FrameFailure {
  enum class Fault : std::uint8_t { Io, Length, Type } fault = Fault::Io;
  IoStatus io = IoStatus::Ok;
  char tag = 0;
};

/// Reads one header (5 bytes). During authentication the type is judged
/// before the length, otherwise the length comes first.
std::expected<FrameHeader, FrameFailure> read_frame_header(SocketStream& io, FramePhase phase);

}  // namespace orvand::wire
