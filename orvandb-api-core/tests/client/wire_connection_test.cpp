// The blocking connection against a scripted peer on the other end of a
// socket pair: framing across reads, the frame cap, a lost drain and the
// desynchronized state, COPY texts, and a closed peer. What the drain reads
// is the operations' (operation_test.cpp).

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "orvandb/core/client/client.hpp"
#include "orvandb/core/protocol/message/backend.hpp"
#include "platform/wait_notice.hpp"
#include "test_support/temp_dir.hpp"
#include "wire_bytes.hpp"

namespace orvandb::core {
namespace {

namespace backend = protocol::backend;
using test::Body;
using test::Bytes;
using test::frame;

// Each end closes its descriptor when the pair goes, so a test needs no clean-up on an early
// return.
struct Pair {
  std::unique_ptr<WireConnection> conn;
  UniqueFd peer;
};

// Both ends are connected as soon as socketpair returns, so most tests need neither a listener nor
// a second thread: what the peer sends waits in the socket until the client reads.
Pair make_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return Pair{std::make_unique<WireConnection>(StreamKind::Tcp, UniqueFd(fds[0])),
              UniqueFd(fds[1])};
}

void send_all(int fd, const Bytes& b) {
  std::size_t done = 0;
  while (done < b.size()) {
    // One send may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; without it SIGPIPE would end the whole test program.
    ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}

// Everything the client sent so far, without waiting.
std::string drain_peer(int fd) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // Nothing waiting, a closed peer and an error all end the loop, so an empty string does not
    // tell them apart.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(WireConnectionRead, FramesSplitAcrossReadsAndJoinedInOne) {
  auto p = make_pair();
  Bytes big_cells(200 * 1024, std::byte{'x'});
  // The row holds one cell: a 16-bit cell count, then a 32-bit length before the bytes.
  Bytes row = Body{}.i16(1).i32(static_cast<std::int64_t>(big_cells.size())).bytes;
  row.insert(row.end(), big_cells.begin(), big_cells.end());
  Bytes all = test::concat({frame('1'), frame('D', row), frame('2'), test::ready()});
  // The row is over 200 KiB, which may not fit in the socket's buffer; sent from this thread, it
  // could block before the client has read anything.
  std::thread writer([&] {
    // Cut after three header bytes, then in uneven pieces.
    std::size_t cuts[] = {3, 7, 1000, 70000, all.size()};
    std::size_t at = 0;
    for (std::size_t c : cuts) {
      // The first frame is five bytes long, so the cut at 3 splits its header and the cut at 7
      // ends two bytes into the header of the row. The cuts at 1000 and 70000 fall inside the
      // cell, and the last piece joins the end of the row with two more frames.
      send_all(p.peer.get(),
               Bytes(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(c)));
      at = c;
      // The pause gives the reader time to take each piece by itself; without it the pieces could
      // run together into one read.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto m1 = p.conn->read_message();
  ASSERT_TRUE(m1);
  EXPECT_TRUE(m1->is<backend::ParseComplete>());
  auto m2 = p.conn->read_message();
  ASSERT_TRUE(m2) << m2.error().display();
  ASSERT_TRUE(m2->is<backend::DataRow>());
  // The extra 4 is the cell's length field, which stays in `cells`; the cell count before it does
  // not.
  EXPECT_EQ(m2->get_if<backend::DataRow>()->cells.size(), big_cells.size() + 4);
  EXPECT_TRUE(p.conn->read_message()->is<backend::BindComplete>());
  EXPECT_TRUE(p.conn->read_message()->is<backend::ReadyForQuery>());
  // The writer uses the pair and the bytes by reference, so it must end before they go out of
  // scope.
  writer.join();
}

TEST(WireConnectionRead, OversizedFrameIsRefusedBeforeAllocation) {
  auto p = make_pair();
  // No body follows and the peer stays open, so the refusal must come from the five header bytes
  // alone; a client that waited for the rest would hang here.
  send_all(p.peer.get(), Bytes{std::byte{'D'}, std::byte{0xff}, std::byte{0xff}, std::byte{0xff},
                               std::byte{0xff}});
  auto m = p.conn->read_message();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, ClientErrorKind::Io);
  EXPECT_NE(m.error().message.find("invalid message length"), std::string::npos);
}

TEST(WireConnectionRead, AnnouncedButUnsentFrameEndsAsClosed) {
  // A header may announce up to the cap; only bytes that arrive are buffered.
  auto p = make_pair();
  // The length 0x40000000 is 1 GiB, of which two body bytes arrive. Shutting down the sending side
  // then ends the stream, so the read fails instead of waiting for the rest.
  send_all(p.peer.get(), Bytes{std::byte{'D'}, std::byte{0x40}, std::byte{0}, std::byte{0},
                               std::byte{0}, std::byte{0}, std::byte{1}});
  ::shutdown(p.peer.get(), SHUT_WR);
  auto m = p.conn->read_message();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, ClientErrorKind::Closed);
}

TEST(WireConnectionRead, ClosedPeerIsConnectionClosed) {
  auto p = make_pair();
  // The peer closes after two of the five header bytes. They still arrive, so this is an end
  // inside a frame and not between two, and it is reported the same way.
  send_all(p.peer.get(), Bytes{std::byte{'Z'}, std::byte{0}});
  p.peer = UniqueFd();
  auto m = p.conn->read_message();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, ClientErrorKind::Closed);
  EXPECT_EQ(m.error().message, "connection closed");
}

// A thread that asked to be told before it waits is told when nothing has
// arrived yet, and only then: here the notice is what sends the answer.
TEST(WireConnectionRead, GivesTheWaitNoticeOnlyWhenNothingHasArrived) {
  auto p = make_pair();
  {
    // The callback sends the very message the read is waiting for. If the notice came after the
    // wait began, or not at all, this test would never return.
    platform::WaitNotice notice([&]() noexcept { send_all(p.peer.get(), test::ready()); });
    auto m = p.conn->read_message();
    ASSERT_TRUE(m);
    EXPECT_TRUE(notice.given());
    EXPECT_FALSE(platform::WaitNotice::pending());
  }
  // This time the message is there before the read, so the read has no need to wait.
  send_all(p.peer.get(), test::ready());
  {
    platform::WaitNotice notice([]() noexcept {});
    ASSERT_TRUE(p.conn->read_message());
    EXPECT_FALSE(notice.given());
    // A notice that was not given stays pending until it is destroyed, which is why the block ends
    // before the last check.
    EXPECT_TRUE(platform::WaitNotice::pending());
  }
  EXPECT_FALSE(platform::WaitNotice::pending());
}

TEST(WireConnectionSimpleQuery, CollectsMessagesUpToReady) {
  auto p = make_pair();
  // The whole reply is queued before the query is sent. The client does not read until it has
  // asked, so the order makes no difference to it.
  send_all(p.peer.get(), test::concat({frame('T', Body{}.i16(0)), frame('D', Body{}.i16(0)),
                                       frame('C', Body{}.cstr("SELECT 1")), test::ready()}));
  auto messages = p.conn->simple_query("SELECT 1");
  ASSERT_TRUE(messages);
  auto all = messages->all();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_TRUE(all[0].is<backend::RowDescription>());
  EXPECT_TRUE(all[1].is<backend::DataRow>());
  EXPECT_TRUE(all[2].is<backend::CommandComplete>());
  EXPECT_TRUE(all[3].is<backend::ReadyForQuery>());
  // The length 0x0d is 13: four for itself, eight for the text and one for the NUL.
  EXPECT_EQ(drain_peer(p.peer.get()), std::string("Q\0\0\0\x0dSELECT 1\0", 14));
}

TEST(WireConnectionDrain, ErrorFollowedByTooManyMessagesDesynchronizes) {
  auto p = make_pair();
  Bytes reply = test::error_response("ERROR", "42P01", "missing");
  // 1,100 notices are more than the drain's budget of 1,024 messages, so the ReadyForQuery added
  // after them is never reached.
  for (int i = 0; i < 1100; ++i) {
    Bytes n = test::notice("noise");
    reply.insert(reply.end(), n.begin(), n.end());
  }
  Bytes r = test::ready();
  reply.insert(reply.end(), r.begin(), r.end());
  // Nobody reads yet, so the whole reply has to fit in the socket's buffer; a much larger one
  // would block here for good.
  send_all(p.peer.get(), reply);
  auto failed = p.conn->simple_query("SELECT * FROM missing");
  ASSERT_FALSE(failed);
  // The caller still gets the server's own error; that the drain was lost shows in the
  // connection's state.
  EXPECT_EQ(failed.error().sqlstate_code(), std::optional<std::string>("42P01"));
  EXPECT_TRUE(p.conn->is_desynchronized());
  // This throws away the bytes of the first query, so that the later check for an empty string
  // speaks of the refused one alone.
  drain_peer(p.peer.get());
  auto refused = p.conn->simple_query("SELECT 1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClientErrorKind::Connection);
  EXPECT_EQ(refused.error().message, std::string(kDesynchronizedText));
  EXPECT_EQ(drain_peer(p.peer.get()), "");  // nothing was sent
  // Building the operation still succeeds because it knows nothing of the connection; the refusal
  // comes when it is started.
  auto stream = StreamOperation::query("SELECT 1", 2, 1, DropPolicy::CancelAndDrain);
  ASSERT_TRUE(stream);
  EXPECT_FALSE(p.conn->start(*stream));
  EXPECT_FALSE(p.conn->copy_in_start("t", {}, "CSV"));
}

TEST(WireConnectionCopy, StatementTextAndRowCount) {
  auto p = make_pair();
  // The body gives the overall format, the number of columns and one format for each, matching the
  // two columns named below.
  send_all(p.peer.get(), frame('G', Body{}.u8(0).i16(2).i16(0).i16(0)));
  std::vector<std::string> columns = {"a", "b\"c"};
  ASSERT_TRUE(p.conn->copy_in_start("public.\"T\"", columns, "CSV"));
  std::string sent = drain_peer(p.peer.get());
  std::string sql = "COPY public.\"T\" (\"a\", \"b\"\"c\") FROM STDIN WITH (FORMAT CSV)";
  // The offset 5 skips the tag and the length. The table name goes in as given, while column names
  // are quoted and a quote inside one is doubled.
  EXPECT_EQ(sent.substr(5), sql + std::string(1, '\0'));

  // The count of 4 leaves out the literal's NUL, which would otherwise travel as data.
  ASSERT_TRUE(p.conn->copy_data(std::as_bytes(std::span("1,2\n", 4))));
  // The space after the number is deliberate input: the tag must still give 3.
  send_all(p.peer.get(), test::concat({frame('C', Body{}.cstr("COPY 3 ")), test::ready()}));
  auto rows = p.conn->copy_finish();
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, 3u);
  // The literal is split because a hex escape takes every hex digit that follows, so "\x08" joined
  // to "1" would be another escape. The length 8 is four for itself and four for the data; nine
  // bytes of data message and five of copy end make 14.
  EXPECT_EQ(drain_peer(p.peer.get()), std::string("d\0\0\0\x08"
                                                  "1,2\nc\0\0\0\x04",
                                                  14));

  send_all(p.peer.get(), frame('G', Body{}.u8(0).i16(0)));
  ASSERT_TRUE(p.conn->copy_in_start("t", {}, "CSV"));
  // An empty column list leaves the brackets out altogether. The statement has 35 characters, and
  // the NUL makes 36.
  EXPECT_EQ(drain_peer(p.peer.get()).substr(5),
            std::string("COPY t FROM STDIN WITH (FORMAT CSV)\0", 36));
  // This error is the expected answer to giving up a copy, so copy_fail reports success.
  send_all(p.peer.get(),
           test::concat({test::error_response("ERROR", "57014", "COPY from stdin failed: stop"),
                         test::ready()}));
  EXPECT_TRUE(p.conn->copy_fail("stop"));
}

TEST(WireConnectionCopy, OtherTagsLeaveTheCountAtZero) {
  auto p = make_pair();
  send_all(p.peer.get(), test::concat({frame('C', Body{}.cstr("INSERT 0 3")), test::ready()}));
  // The count is taken from a COPY tag alone. The 3 in "INSERT 0 3" is ignored, and the call still
  // succeeds with zero.
  auto rows = p.conn->copy_finish();
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, 0u);
}

// A scripted server behind the local stand-in of a named pipe.
TEST(NamedPipe, ConnectsThroughTheLocalSocketAndKeepsThePipeEndpoint) {
  // The optional lets the test remove the directory before its scope ends, so that the last
  // connect finds nothing there.
  std::optional<test_support::TempDir> temp(std::in_place, "rz-pipe");
  const auto dir = temp->path();
  std::filesystem::create_directories(dir / "orvan-pipe");
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  // The last part of the pipe's name becomes the socket's file name inside this directory, so the
  // two must match.
  auto path = dir / "orvan-pipe" / "orvan-42";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and the last byte is never written, so the path keeps its closing NUL.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the client connects, so the connection can wait in the queue even if
  // the server thread has not reached accept.
  ASSERT_EQ(::listen(listener, 4), 0);
  std::thread server([&] {
    UniqueFd c(::accept(listener, nullptr, nullptr));
    char buf[512];
    ASSERT_GT(::recv(c.get(), buf, sizeof buf, 0), 0);  // the StartupMessage
    send_all(c.get(),
             test::concat({test::auth_ok(), frame('K', Body{}.i32(42).i32(7)), test::ready()}));
    // The cancel request comes over a second connection while the first stays open, so the script
    // must accept twice.
    UniqueFd cancel(::accept(listener, nullptr, nullptr));
    char req[16];
    std::size_t got = 0;
    // A stream may deliver the 16 bytes in pieces, and the check below needs them all.
    while (got < 16) {
      ssize_t n = ::recv(cancel.get(), req + got, 16 - got, 0);
      ASSERT_GT(n, 0);
      got += static_cast<std::size_t>(n);
    }
    // The request is a length, a code, the process id and the secret key, four bytes each with the
    // highest byte first. The id fills bytes 8 to 11, so the 42 sent in the 'K' message ends up in
    // byte 11.
    EXPECT_EQ(req[11], 42);
  });
  auto client = Client::connect_named_pipe("\\\\.\\pipe\\orvan-42", Config{});
  ASSERT_TRUE(client) << client.error().display();
  ASSERT_TRUE(client->endpoint().as_pipe());
  EXPECT_EQ(client->endpoint().as_pipe()->host, ".");
  EXPECT_EQ(client->endpoint().as_pipe()->name, "orvan-42");
  EXPECT_EQ(client->endpoint().display(), "\\\\.\\pipe\\orvan-42");
  EXPECT_TRUE(client->cancel());
  // The thread ends once it has read the cancel request, so joining it also proves that the
  // request arrived.
  server.join();
  ::close(listener);
  temp.reset();

  auto missing = Client::connect_named_pipe("\\\\.\\pipe\\nobody-here", Config{});
  ASSERT_FALSE(missing);
  // Only the start of the message is compared, since what follows the colon depends on why the
  // connect failed.
  EXPECT_EQ(missing.error().message.rfind(
                "failed to connect to named pipe \\\\.\\pipe\\nobody-here: ", 0),
            0u);
}

}  // namespace
}  // namespace orvandb::core
