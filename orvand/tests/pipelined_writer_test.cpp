// The session's writer thread: what is handed over arrives whole and in
// order, gathered or not; it holds no more than its fixed number of buffers
// while the peer does not read; a gone peer is reported and nothing more is
// sent.

#include "wire/pipelined_writer.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "socket_pair.hpp"

namespace {

using orvand::wire::IoStatus;
using orvand::wire::OutBuffer;
using orvand::wire::PipelinedWriter;
using orvand::wire::SocketStream;
using orvand::wire::UniqueFd;

using orvand::wire::testing::socket_pair;

// Buffer i holds `sizes[i]` bytes of the value i.
void fill(OutBuffer& b, std::size_t i, std::size_t n) {
  std::memset(b.append_raw(n), static_cast<int>(i & 0xFF), n);
}

std::string read_all(int fd, std::size_t n) {
  std::string got(n, '\0');
  std::size_t have = 0;
  while (have < n) {
    ssize_t r = ::recv(fd, got.data() + have, n - have, 0);
    if (r <= 0) break;
    have += static_cast<std::size_t>(r);
  }
  got.resize(have);
  return got;
}

TEST(PipelinedWriter, EverythingArrivesInOrder) {
  auto p = socket_pair();
  const int peer = p.peer.get();
  SocketStream io(std::move(p.ours), nullptr);
  // Sizes from one byte to past a socket buffer, some of them empty.
  std::vector<std::size_t> sizes;
  std::size_t total = 0;
  for (std::size_t i = 0; i < 300; ++i) {
    sizes.push_back(i % 7 == 0 ? 0 : (i * 7919) % (600 * 1024) + 1);
    total += sizes.back();
  }
  std::string got;
  std::thread reader([&] { got = read_all(peer, total); });
  {
    PipelinedWriter w(io);
    OutBuffer b;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      fill(b, i, sizes[i]);
      ASSERT_EQ(w.submit(b), IoStatus::Ok);
      EXPECT_TRUE(b.empty());
      // Now and then the session writes itself, after a drain.
      if (i % 50 == 49) {
        EXPECT_EQ(w.drain(), IoStatus::Ok);
      }
    }
    EXPECT_EQ(w.drain(), IoStatus::Ok);
  }
  reader.join();
  ASSERT_EQ(got.size(), total);
  std::size_t at = 0;
  bool ordered = true;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    for (std::size_t k = 0; k < sizes[i]; ++k)
      ordered = ordered && static_cast<unsigned char>(got[at + k]) == (i & 0xFF);
    at += sizes[i];
  }
  EXPECT_TRUE(ordered);
}

TEST(PipelinedWriter, HoldsAFixedNumberOfBuffersWhileThePeerDoesNotRead) {
  auto p = socket_pair();
  const int peer = p.peer.get();
  SocketStream io(std::move(p.ours), nullptr);
  constexpr std::size_t kBuffer = 4 << 20;  // far past the socket's own buffers
  constexpr std::size_t kCount = PipelinedWriter::kMaxBuffers + 4;
  std::atomic<std::size_t> handed{0};
  PipelinedWriter w(io);
  std::thread session([&] {
    OutBuffer b;
    for (std::size_t i = 0; i < kCount; ++i) {
      fill(b, i, kBuffer);
      if (w.submit(b) != IoStatus::Ok) return;
      handed.fetch_add(1);
    }
  });
  // Whatever the timing, a submit past the writer's buffers waits for the
  // peer; the one being written counts among them.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(handed.load(), PipelinedWriter::kMaxBuffers);
  std::string got = read_all(peer, kBuffer * kCount);
  session.join();
  EXPECT_EQ(handed.load(), kCount);
  EXPECT_EQ(got.size(), kBuffer * kCount);
}

TEST(PipelinedWriter, AGonePeerIsReportedAndNothingMoreIsSent) {
  auto p = socket_pair();
  SocketStream io(std::move(p.ours), nullptr);
  PipelinedWriter w(io);
  p.peer = UniqueFd();
  OutBuffer b;
  IoStatus s = IoStatus::Ok;
  for (int i = 0; i < 20 && s == IoStatus::Ok; ++i) {
    fill(b, 1, 64 * 1024);
    s = w.submit(b);
    EXPECT_TRUE(b.empty());
  }
  if (s == IoStatus::Ok) s = w.drain();
  EXPECT_EQ(s, IoStatus::Closed);
  fill(b, 2, 10);
  EXPECT_EQ(w.submit(b), IoStatus::Closed);
  EXPECT_EQ(w.drain(), IoStatus::Closed);
}

}  // namespace
