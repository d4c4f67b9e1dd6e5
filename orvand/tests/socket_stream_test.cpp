// Reading a message body into a string: every byte arrives in order whether
// it comes through the read buffer or straight into the string, whatever
// the sizes of the peer's sends; the bytes after the body stay readable; a
// peer gone mid-body ends the read with only what came.

#include "wire/socket_stream.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "socket_pair.hpp"

namespace {

using orvand::wire::IoStatus;
using orvand::wire::SocketStream;
using orvand::wire::UniqueFd;

using orvand::wire::testing::socket_pair;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return s;
}

// Sends `bytes` in sends of `step` bytes, then closes when told to.
std::thread sender(int fd, std::string bytes, std::size_t step, UniqueFd* close_after) {
  return std::thread([fd, bytes = std::move(bytes), step, close_after] {
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t n = std::min(step, bytes.size() - at);
      const ssize_t w = ::send(fd, bytes.data() + at, n, MSG_NOSIGNAL);
      if (w <= 0) return;
      at += static_cast<std::size_t>(w);
    }
    if (close_after) close_after->reset();
  });
}

struct BodyCase {
  const char* what;
  std::size_t body;
  std::size_t step;      // the peer's send size
  std::size_t capacity;  // room the string has before the read
  std::size_t peeked;    // bytes of the body taken into the read buffer first
};

class ReadInto : public ::testing::TestWithParam<BodyCase> {};

TEST_P(ReadInto, TheBodyArrivesWholeAndWhatFollowsStaysReadable) {
  const BodyCase& c = GetParam();
  auto p = socket_pair();
  const int peer = p.peer.get();
  SocketStream io(std::move(p.ours), nullptr);
  const std::string body = pattern(c.body);
  const std::string next = "Zafter";
  std::thread t = sender(peer, body + next, c.step, nullptr);
  std::string out;
  out.reserve(c.capacity);
  if (c.peeked > 0) {
    char first = 0;
    ASSERT_EQ(io.peek(first), IoStatus::Ok) << c.what;
  }
  ASSERT_EQ(io.read_into(out, body.size()), IoStatus::Ok) << c.what;
  EXPECT_TRUE(out == body) << c.what << ": " << out.size() << " bytes";
  std::string tail(next.size(), '\0');
  ASSERT_EQ(io.read_exact(tail.data(), tail.size()), IoStatus::Ok) << c.what;
  EXPECT_EQ(tail, next) << c.what;
  t.join();
}

constexpr std::size_t kKiB = 1024;
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadInto,
    ::testing::Values(BodyCase{"a short body", 10, 3, 0, 0},
                      BodyCase{"one read buffer exactly", 256 * kKiB, 256 * kKiB, 0, 0},
                      BodyCase{"a piece into a kept string", 1024 * kKiB, 64 * kKiB, 1024 * kKiB,
                               0},
                      BodyCase{"a piece into a fresh string", 1024 * kKiB, 1024 * kKiB, 0, 0},
                      BodyCase{"several buffers in odd sends", 3 * 1024 * kKiB + 7, 100'003, 0, 1},
                      BodyCase{"after a peek, in sends of a few bytes", 300 * kKiB, 7, 0, 1}));

TEST(ReadIntoGonePeer, EndsWithOnlyTheBytesThatCame) {
  auto p = socket_pair();
  const int peer = p.peer.get();
  SocketStream io(std::move(p.ours), nullptr);
  const std::string sent = pattern(700 * kKiB);
  std::thread t = sender(peer, sent, 50 * kKiB, &p.peer);
  std::string out;
  EXPECT_EQ(io.read_into(out, 4 * 1024 * kKiB), IoStatus::Closed);
  t.join();
  EXPECT_TRUE(out == sent) << out.size() << " bytes";
}

}  // namespace
