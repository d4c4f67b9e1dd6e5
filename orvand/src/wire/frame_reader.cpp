#include "wire/frame_reader.hpp"

#include "orvandb/core/protocol/codes.hpp"
#include "wire/frontend.hpp"

namespace orvand::wire {
namespace {

namespace tag = orvandb::core::protocol::tag;

std::uint32_t be32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}

}  // namespace

std::optional<std::uint64_t> frame_body_limit(FramePhase phase, char t) {
  switch (phase) {
    case FramePhase::Authentication:
      if (t == tag::kPasswordMessage) return kMaxStartupPacket;
      return std::nullopt;
    case FramePhase::Ready:
      // CopyData with no copy in progress is dropped in pieces.
      if (t == tag::kCopyData) return kStreamedBody;
      return max_body_length(t);
    case FramePhase::CopyIn:
      // The copy's data goes to the decoder in pieces and the bodies of the
      // other messages are skipped; only the reason of CopyFail is kept.
      if (t == tag::kCopyFail) return kMaxSmallMessageBody;
      return kStreamedBody;
  }
  return std::nullopt;
}

std::expected<FrameHeader, FrameFailure> read_frame_header(SocketStream& io, FramePhase phase) {
  using Fault = FrameFailure::Fault;
  char head[5];
  if (IoStatus s = io.read_exact(head, sizeof head); s != IoStatus::Ok)
    return std::unexpected(FrameFailure{Fault::Io, s, 0});
  const char t = head[0];
  const std::uint32_t length = be32(head + 1);
  const auto limit = frame_body_limit(phase, t);
  const auto refuse = [t](Fault f) { return std::unexpected(FrameFailure{f, IoStatus::Ok, t}); };
  if (phase == FramePhase::Authentication && !limit) return refuse(Fault::Type);
  if (length < 4) return refuse(Fault::Length);
  if (!limit) return refuse(Fault::Type);
  const std::uint64_t body = length - 4;
  if (body > *limit) return refuse(Fault::Length);
  return FrameHeader{t, body};
}

}  // namespace orvand::wire
