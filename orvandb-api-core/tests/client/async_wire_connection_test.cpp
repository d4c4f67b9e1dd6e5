// The asynchronous connection against a scripted peer on the other end of a
// socket pair: framing across reads, the queued COPY cancel, CopyData
// framing and the desynchronized state. What the drain reads is the
// operations' (operation_test.cpp).

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "async_run.hpp"
#include "capture_sink.hpp"
#include "orvandb/core/client/async_connection.hpp"
#include "orvandb/core/log.hpp"
#include "wire_bytes.hpp"

namespace orvandb::core {
namespace {

namespace backend = protocol::backend;
using asio::awaitable;
using test::Body;
using test::Bytes;
using test::frame;

// Each test gets a fresh socket pair: one end becomes the connection under test, the other stays
// with the test as a raw descriptor. The test plays the server by writing bytes with send() and
// looks at what the connection wrote with sent(). The pair buffers data, so a short script can be
// written before run() starts the coroutine that reads it. Log lines go to one sink shared by the
// suite, so tests compare counts before and after.
class AsyncWireConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sink_ = std::make_shared<test::CaptureSink>();
    core_logger()->sinks().push_back(sink_);
    // Lowered to debug so that messages of that level reach the sink too.
    core_logger()->set_level(spdlog::level::debug);
  }

  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    AsyncStream stream(io_);
    // The stream takes over fds[0] and closes it with the connection. The pair is a Unix socket,
    // although the connection is told it is Tcp.
    stream.assign(asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fds[0]);
    conn_ = std::make_unique<AsyncWireConnection>(StreamKind::Tcp, std::move(stream));
    peer_ = UniqueFd(fds[1]);
  }

  // Loops because one call may take only part of the bytes. MSG_NOSIGNAL turns a closed other end
  // into an error that the assertion reports, where SIGPIPE would kill the test process.
  void send(const Bytes& b) {
    std::size_t done = 0;
    while (done < b.size()) {
      ssize_t n = ::send(peer_.get(), b.data() + done, b.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }

  // Everything the connection sent so far, without waiting.
  std::string sent() {
    std::string out;
    char buf[65536];
    while (true) {
      ssize_t n = ::recv(peer_.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  void run(std::function<awaitable<void>()> body) { test::run_async(io_, std::move(body)); }

  // Declared before conn_, so it is destroyed after the connection whose stream uses it.
  asio::io_context io_;
  std::unique_ptr<AsyncWireConnection> conn_;
  UniqueFd peer_;
  inline static std::shared_ptr<test::CaptureSink> sink_;
};

TEST_F(AsyncWireConnectionTest, LengthBelowFourIsAnIoError) {
  // The length field counts its own four bytes, so 4 is the smallest valid value. This header says
  // 3.
  send(Bytes{std::byte{'Z'}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{3}});
  run([&]() -> awaitable<void> {
    auto message = co_await conn_->read_message();
    CO_ASSERT_TRUE(!message);
    EXPECT_EQ(message.error().kind, ClientErrorKind::Io);
    EXPECT_NE(message.error().display().find("invalid message length"), std::string::npos)
        << message.error().display();
  });
}

TEST_F(AsyncWireConnectionTest, LargeRowInSmallPiecesKeepsTheNextMessage) {
  // The cell is 204800 bytes and the whole DataRow 204811: tag 1, length 4, column count 2, cell
  // length 4, then the cell. Pieces of 1000 bytes do not line up with that end, so the last one
  // holds the row's tail and the ReadyForQuery after it. The reader must keep that surplus for the
  // next call.
  Bytes cell(200 * 1024, std::byte{'x'});
  Body body;
  body.i16(1).i32(static_cast<std::int64_t>(cell.size()));
  body.bytes.insert(body.bytes.end(), cell.begin(), cell.end());
  const Bytes script = test::concat({frame('D', body), test::ready()});
  // Written from a second thread, because a script of this size may fill the socket buffer and
  // block send() until the connection reads.
  std::thread writer([&] {
    for (std::size_t at = 0; at < script.size(); at += 1000) {
      send(Bytes(script.begin() + static_cast<long>(at),
                 script.begin() + static_cast<long>(std::min(at + 1000, script.size()))));
    }
  });
  run([&]() -> awaitable<void> {
    auto row = co_await conn_->read_message();
    CO_ASSERT_TRUE(row);
    const auto* data = row->get_if<backend::DataRow>();
    CO_ASSERT_TRUE(data);
    // The cells keep each value's 4-byte length in front of it, hence the extra 4. The column
    // count is not part of them.
    EXPECT_EQ(data->cells.size(), cell.size() + 4);
    auto ready = co_await conn_->read_message();
    CO_ASSERT_TRUE(ready);
    EXPECT_TRUE(ready->is<backend::ReadyForQuery>());
    EXPECT_TRUE(conn_->at_ready());
  });
  // Joined before the thread object goes out of scope; destroying a joinable std::thread ends the
  // process.
  writer.join();
}

TEST_F(AsyncWireConnectionTest, EndOfStreamMidMessageIsConnectionClosed) {
  // The header announces a length of 40, so 36 bytes of body are still due when the shutdown ends
  // the stream.
  send(Bytes{std::byte{'D'}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{40}});
  ::shutdown(peer_.get(), SHUT_WR);
  const std::size_t before = sink_->count("connection-closed");
  run([&]() -> awaitable<void> {
    auto message = co_await conn_->read_message();
    CO_ASSERT_TRUE(!message);
    EXPECT_EQ(message.error().kind, ClientErrorKind::Closed);
    EXPECT_EQ(message.error().message, "connection closed");
  });
  EXPECT_EQ(sink_->count("connection-closed"), before + 1);
}

TEST_F(AsyncWireConnectionTest, DesynchronizedIsRefusedWithoutTouchingTheStream) {
  conn_->mark_desynchronized();
  run([&]() -> awaitable<void> {
    auto refused = co_await conn_->begin_exchange();
    CO_ASSERT_TRUE(!refused);
    EXPECT_EQ(refused.error().message, kDesynchronizedText);
    auto close = ReplyOperation::close_statement("s1");
    auto closed = co_await conn_->exchange(close);
    CO_ASSERT_TRUE(!closed);
  });
  // An empty wire shows that both calls were refused before anything was written.
  EXPECT_EQ(sent(), "");
}

TEST_F(AsyncWireConnectionTest, QueuedCopyCancelIsSentAndItsReplySwallowed) {
  conn_->queue_copy_fail("COPY writer dropped without finish or cancel");
  EXPECT_TRUE(conn_->pending_copy_cancel());
  EXPECT_EQ(sent(), "");  // queued, not sent
  // The server's answer is placed in the socket in advance, since nothing plays the peer while the
  // coroutine runs. begin_exchange() has to send the CopyFail and then read both messages before
  // it succeeds.
  send(test::concat(
      {test::error_response("ERROR", "57014", "COPY from stdin failed"), test::ready()}));
  const std::size_t before = sink_->count("drained pending COPY cancel — connection restored");
  run([&]() -> awaitable<void> {
    auto begun = co_await conn_->begin_exchange();
    CO_ASSERT_TRUE(begun);
    EXPECT_FALSE(conn_->pending_copy_cancel());
    EXPECT_FALSE(conn_->is_desynchronized());
  });
  const std::string wire = sent();
  // Checked first because substr(5) throws on a shorter string.
  ASSERT_GE(wire.size(), 5u);
  // 0x31 is 49: 4 for the length field itself, 44 for the text and 1 for its closing NUL. The
  // sizes are passed explicitly because the expected bytes contain NULs, at which a plain literal
  // would be cut.
  EXPECT_EQ(wire.substr(0, 5), std::string("f\0\0\0\x31", 5));
  EXPECT_EQ(wire.substr(5), std::string("COPY writer dropped without finish or cancel\0", 45));
  EXPECT_EQ(sink_->count("drained pending COPY cancel — connection restored"), before + 1);
}

TEST_F(AsyncWireConnectionTest, EmptyWritesAndEmptyCopyData) {
  run([&]() -> awaitable<void> {
    auto nothing = co_await conn_->write_all();
    CO_ASSERT_TRUE(nothing);
    EXPECT_EQ(sent(), "");
    // Unlike the empty write, an empty CopyData is still a message: the tag and a length of 4 that
    // covers only itself.
    auto empty = co_await conn_->copy_data({});
    CO_ASSERT_TRUE(empty);
    EXPECT_EQ(sent(), std::string("d\0\0\0\x04", 5));
  });
}

}  // namespace
}  // namespace orvandb::core
