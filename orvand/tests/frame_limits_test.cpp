// The longest body each client message may announce in each phase of a
// session, judged from its header alone.

#include "wire/frame_reader.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "wire/frontend.hpp"

namespace {

using orvand::wire::frame_body_limit;
using orvand::wire::FramePhase;
using orvand::wire::kMaxMessageBody;
using orvand::wire::kMaxSmallMessageBody;
using orvand::wire::kMaxStartupPacket;
using orvand::wire::kStreamedBody;

// Pairs a session phase and a message tag with the body limit that frame_body_limit must give for
// them, and one loop compares the pairs. The comparison is between optionals, so nullopt and 0 are
// different answers: 'S' in Ready must give 0, while 'Z' must give no value.
struct Case {
  FramePhase phase;
  char tag;
  std::optional<std::uint64_t> limit;
};

// The same tag can have a different limit in another phase. 'p' goes from kMaxStartupPacket in
// Authentication to kMaxSmallMessageBody in Ready, and 'Q' from no value through kMaxMessageBody
// to kStreamedBody in CopyIn.
TEST(FrameLimits, ByPhaseAndType) {
  const Case kCases[] = {
      {FramePhase::Authentication, 'p', kMaxStartupPacket},
      {FramePhase::Authentication, 'Q', std::nullopt},
      {FramePhase::Authentication, 'X', std::nullopt},
      {FramePhase::Ready, 'Q', kMaxMessageBody},
      {FramePhase::Ready, 'P', kMaxMessageBody},
      {FramePhase::Ready, 'B', kMaxMessageBody},
      {FramePhase::Ready, 'E', kMaxSmallMessageBody},
      {FramePhase::Ready, 'D', kMaxSmallMessageBody},
      {FramePhase::Ready, 'C', kMaxSmallMessageBody},
      {FramePhase::Ready, 'p', kMaxSmallMessageBody},
      {FramePhase::Ready, 'S', 0},
      {FramePhase::Ready, 'H', 0},
      {FramePhase::Ready, 'X', 0},
      {FramePhase::Ready, 'c', 0},
      {FramePhase::Ready, 'd', kStreamedBody},
      {FramePhase::Ready, 'Z', std::nullopt},
      {FramePhase::Ready, '\0', std::nullopt},
      {FramePhase::CopyIn, 'd', kStreamedBody},
      {FramePhase::CopyIn, 'c', kStreamedBody},
      {FramePhase::CopyIn, 'f', kMaxSmallMessageBody},
      {FramePhase::CopyIn, 'Q', kStreamedBody},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "phase " << static_cast<int>(c.phase) << " tag " << c.tag);
    EXPECT_EQ(frame_body_limit(c.phase, c.tag), c.limit);
  }
}

}  // namespace
