// The wire operations without I/O: the bytes each offers, scripted server
// bytes handed over frame by frame, the bounded drain after a server error,
// and the refusals both drivers share.

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_sink.hpp"
#include "orvandb/core/client/wire_operation.hpp"
#include "orvandb/core/log.hpp"
#include "wire_bytes.hpp"

namespace orvandb::core {
namespace {

using test::Body;
using test::Bytes;
using test::frame;
using Turn = WireOperation::Turn;

// What a driver's loop does, without I/O: `reply` arrives in reads of
// `chunk` bytes; a reply that runs out before the operation yields or ends
// is a closed connection.
struct Played {
  Turn turn = Turn::Read;
  std::size_t frames = 0;  // frames handed over
  std::string sent;        // every byte the operation offered
  ClientResult<void> outcome;
};

Played play(WireOperation& op, const Bytes& reply, std::size_t chunk = 7) {
  Played out;
  ReadBuffer buffer;
  protocol::frontend::Buffer wbuf;
  std::size_t given = 0;
  while (true) {
    op.offer(wbuf);
    out.sent.append(reinterpret_cast<const char*>(wbuf.data()), wbuf.size());
    wbuf.clear();
    auto next = buffer.next_frame();
    if (!next) {
      if (given == reply.size()) {
        out.turn = op.on_read_failure(ClientError::connection_closed());
      } else {
        auto room = buffer.room();
        const std::size_t n = std::min({chunk, room.size(), reply.size() - given});
        std::memcpy(room.data(), reply.data() + given, n);
        buffer.received(n);
        given += n;
        continue;
      }
    } else {
      EXPECT_TRUE(*next);
      ++out.frames;
      out.turn = op.on_frame(**next, wbuf);
    }
    if (out.turn == Turn::Read) continue;
    out.outcome = op.outcome();
    return out;
  }
}

Bytes notices(int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) {
    const Bytes one = test::notice("noise");
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

class Operations : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sink_ = std::make_shared<test::CaptureSink>();
    core_logger()->sinks().push_back(sink_);
    core_logger()->set_level(spdlog::level::debug);
  }
  inline static std::shared_ptr<test::CaptureSink> sink_;
};

// After a server error every operation reads on to ReadyForQuery, for at
// most the drain budget of messages, and hands out the server's error
// whatever the drain did; only a lost drain gives the connection up.
TEST_F(Operations, TheDrainAfterAServerErrorIsBounded) {
  const Bytes error = test::error_response("ERROR", "42P01", "missing");
  struct Case {
    const char* name;
    Bytes rest;
    std::size_t frames;  // handed over, the error included
    bool lost;
    const char* logged;
  };
  const Case cases[] = {
      {"1,023 notices then ReadyForQuery", test::concat({notices(1023), test::ready()}), 1025,
       false, nullptr},
      {"1,024 messages without ReadyForQuery", test::concat({notices(1100), test::ready()}), 1025,
       true,
       "exhausted budget without seeing ReadyForQuery; connection marked desynchronized and "
       "should not be reused max_messages=1024"},
      {"the server goes away after 5 messages", notices(5), 6, true,
       "drain_until_ready: read error mid-drain (likely closed connection); connection marked "
       "desynchronized error=\"connection closed\" messages_read=5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t logged_before = c.logged ? sink_->count(c.logged) : 0;
    auto query = ReplyOperation::simple_query("SELECT * FROM missing");
    ASSERT_TRUE(query);
    auto stream =
        StreamOperation::query("SELECT * FROM missing", 2, 10, DropPolicy::CancelAndDrain);
    ASSERT_TRUE(stream);
    auto copy = ReplyOperation::copy_start("missing", {}, "CSV");
    ASSERT_TRUE(copy);
    auto startup = StartupOperation::make({{"user", "u"}}, std::nullopt);
    ASSERT_TRUE(startup);
    WireOperation* ops[] = {&*query, &*stream, &*copy, &*startup};
    for (WireOperation* op : ops) {
      const Played played = play(*op, test::concat({error, c.rest}));
      EXPECT_EQ(played.turn, Turn::Done);
      ASSERT_FALSE(played.outcome);
      EXPECT_EQ(played.outcome.error().kind, ClientErrorKind::Server);
      EXPECT_EQ(played.outcome.error().sqlstate_code(), std::optional<std::string>("42P01"));
      EXPECT_EQ(op->lost_track(), c.lost);
      EXPECT_EQ(played.frames, c.frames);
    }
    if (c.logged) {
      EXPECT_EQ(sink_->count(c.logged), logged_before + 4);
    }
  }
  // A dropped blocking stream reads by the same rule.
  DrainOperation dropped;
  EXPECT_TRUE(play(dropped, test::concat({notices(1023), test::ready()})).outcome);
  EXPECT_FALSE(dropped.lost_track());
  DrainOperation too_long;
  EXPECT_TRUE(play(too_long, notices(1024)).outcome);
  EXPECT_TRUE(too_long.lost_track());
}

// Without a server error a read failure is handed out as it is: nothing is
// drained, and nothing is lost.
TEST_F(Operations, AReadFailureBeforeAnErrorIsTheOperationsFailure) {
  auto query = ReplyOperation::simple_query("SELECT 1");
  ASSERT_TRUE(query);
  const Played played = play(*query, frame('T', Body{}.i16(0)));
  ASSERT_FALSE(played.outcome);
  EXPECT_EQ(played.outcome.error().kind, ClientErrorKind::Closed);
  EXPECT_FALSE(query->lost_track());
}

TEST_F(Operations, EachOffersItsRequestOnce) {
  const std::vector<std::string> columns = {"a", "b\"c"};
  struct Case {
    const char* name;
    std::function<std::unique_ptr<WireOperation>()> make;
    std::string bytes;
  };
  auto owned = [](auto op) -> std::unique_ptr<WireOperation> {
    return std::make_unique<std::decay_t<decltype(op)>>(std::move(op));
  };
  const Case cases[] = {
      {"simple query", [&] { return owned(*ReplyOperation::simple_query("SELECT 1")); },
       std::string("Q\0\0\0\x0dSELECT 1\0", 14)},
      {"copy start",
       [&] { return owned(*ReplyOperation::copy_start("public.\"T\"", columns, "CSV")); },
       test::as_string(frame(
           'Q',
           Body{}.cstr("COPY public.\"T\" (\"a\", \"b\"\"c\") FROM STDIN WITH (FORMAT CSV)")))},
      {"copy finish", [&] { return owned(ReplyOperation::copy_finish()); },
       std::string("c\0\0\0\x04", 5)},
      {"close", [&] { return owned(ReplyOperation::close_statement("s1")); },
       std::string("C\0\0\0\x08Ss1\0S\0\0\0\x04", 14)},
      {"copy fail without its NUL",
       [&] { return owned(CopyFailOperation(std::string("st\0op", 5))); },
       std::string("f\0\0\0\x09stop\0", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto op = c.make();
    protocol::frontend::Buffer out;
    op->offer(out);
    EXPECT_EQ(test::as_string(out), c.bytes);
    op->offer(out);
    EXPECT_EQ(out.size(), c.bytes.size());
  }
}

// A CopyFail is answered by the server's error for the abandoned copy and
// ReadyForQuery: both are read, with no budget, and the fail succeeds.
TEST_F(Operations, CopyFailReadsToReadyForQuery) {
  CopyFailOperation op("stop");
  const Played played =
      play(op, test::concat({test::error_response("ERROR", "57014", "COPY from stdin failed"),
                             notices(2000), test::ready()}));
  EXPECT_TRUE(played.outcome);
  EXPECT_EQ(played.frames, 2002u);
  EXPECT_FALSE(op.lost_track());
}

// The texts both drivers refuse before anything is sent: a NUL byte, and a
// statement longer than one message may carry, told by its length alone.
TEST_F(Operations, TextsThatCannotTravelAreRefused) {
  const std::size_t size = (std::size_t{1} << 30) + 1;
  void* text = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(text, MAP_FAILED);
  const std::string_view huge(static_cast<const char*>(text), size);
  const std::string_view nul("SELECT 1\0", 9);
  for (std::string_view sql : {huge, nul}) {
    const std::string expected = sql.size() > 9 ? "a statement may be at most" : "contains a NUL";
    auto simple = ReplyOperation::simple_query(sql);
    auto stream = StreamOperation::query(sql, 2, 1, DropPolicy::CancelAndDiscard);
    auto prepare = ReplyOperation::prepare("s", sql);
    ASSERT_FALSE(simple);
    ASSERT_FALSE(stream);
    ASSERT_FALSE(prepare);
    for (const auto* error : {&simple.error(), &stream.error(), &prepare.error()}) {
      EXPECT_EQ(error->kind, ClientErrorKind::Conversion);
      EXPECT_NE(error->message.find(expected), std::string::npos) << error->message;
    }
  }
  ::munmap(text, size);
}

// A stream yields each full batch and ends at ReadyForQuery with the rest;
// a read failure mid-stream is its failure, and the stream stays open.
TEST_F(Operations, AStreamYieldsBatches) {
  auto op = StreamOperation::query("SELECT", 2, 2, DropPolicy::CancelAndDrain);
  ASSERT_TRUE(op);
  Body rd;
  rd.i16(1).cstr("a").i32(0).i16(0).i32(20).i16(8).i32(-1).i16(1);
  auto row = [](char c) { return frame('D', Body{}.i16(1).i32(1).raw(std::string(1, c))); };
  const Bytes reply = test::concat({frame('1'), frame('2'), frame('T', rd), row('1'), row('2'),
                                    row('3'), frame('C', Body{}.cstr("SELECT 3")), test::ready()});
  ReadBuffer buffer;
  auto room = buffer.room();
  std::memcpy(room.data(), reply.data(), reply.size());
  buffer.received(reply.size());
  protocol::frontend::Buffer out;
  op->offer(out);
  std::vector<std::pair<Turn, std::size_t>> seen;
  while (auto next = buffer.next_frame()) {
    const Turn turn = op->on_frame(**next, out);
    if (turn == Turn::Read) continue;
    auto rows = op->take_rows();
    seen.emplace_back(turn, rows ? rows->size() : 0);
  }
  const std::vector<std::pair<Turn, std::size_t>> expected = {{Turn::Yield, 2}, {Turn::Done, 1}};
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(op->exchange().finished());
  EXPECT_TRUE(op->outcome());

  auto cut = StreamOperation::query("SELECT", 2, 2, DropPolicy::CancelAndDrain);
  ASSERT_TRUE(cut);
  const Played played =
      play(*cut, test::concat({frame('1'), frame('2'), frame('T', rd), row('1')}));
  ASSERT_FALSE(played.outcome);
  EXPECT_EQ(played.outcome.error().kind, ClientErrorKind::Closed);
  EXPECT_FALSE(cut->exchange().finished());
  EXPECT_FALSE(cut->lost_track());
}

}  // namespace
}  // namespace orvandb::core
