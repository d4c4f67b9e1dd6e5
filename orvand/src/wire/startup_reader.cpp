/*
 * Takes the length word, bounds it, collects the body and has decode_first_packet parse it; the
 * first step that fails ends the read, with an IoStatus from the stream or a WireError for bytes
 * that were refused.
 */
#include "wire/startup_reader.hpp"

#include <string>

#include "orvandb/core/protocol/codes.hpp"
namespace orvand::wire {

std::expected<FirstPacket, StartupReadFailure> read_first_packet(SocketStream& io) {
  char lenbuf[4];
  if (IoStatus s = io.read_exact(lenbuf, 4); s != IoStatus::Ok)
    return std::unexpected(StartupReadFailure{s, std::nullopt});
  auto b = reinterpret_cast<const unsigned char*>(lenbuf);
  const std::uint32_t len =
      (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  // The length counts its own four bytes, so 8 leaves four bytes of body, and checking it here
  // keeps len - 4 from wrapping below.
  if (len < 8 || len > kMaxStartupPacket) {
    return std::unexpected(StartupReadFailure{
        IoStatus::Ok, WireError{std::string(orvandb::core::protocol::sqlstate::kProtocolViolation),
                                "invalid message length"}});
  }
  std::string packet;
  if (IoStatus s = io.read_into(packet, len - 4); s != IoStatus::Ok)
    return std::unexpected(StartupReadFailure{s, std::nullopt});
  auto first = decode_first_packet(packet);
  if (!first) return std::unexpected(StartupReadFailure{IoStatus::Ok, std::move(first).error()});
  return std::move(*first);
}

}  // namespace orvand::wire
