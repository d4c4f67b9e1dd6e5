// The query and reply exchanges without I/O: scripted server bytes cut into
// frames by the read buffer, then read as rows, completions and errors.

#include <algorithm>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "orvandb/core/client/query_exchange.hpp"
#include "orvandb/core/client/read_buffer.hpp"
#include "orvandb/core/client/reply_exchange.hpp"
#include "wire_bytes.hpp"

namespace orvandb::core {
namespace {

using test::Body;
using test::Bytes;
using test::frame;
namespace backend = protocol::backend;

// The body holds the column count, then for each name the fixed fields of a PostgreSQL row
// description. These are the same for each column, since the tests look only at whether columns
// are there and how many.
Bytes row_description(std::initializer_list<const char*> names) {
  Body b;
  b.i16(static_cast<std::int32_t>(names.size()));
  for (const char* name : names) b.cstr(name).i32(0).i16(0).i32(20).i16(8).i32(-1).i16(1);
  return frame('T', b);
}

// A row of one cell: a two-byte column count, a four-byte cell length, then the cell's bytes.
Bytes data_row(std::string_view cell) {
  return frame('D', Body{}.i16(1).i32(static_cast<std::int64_t>(cell.size())).raw(cell));
}

Bytes command_complete(std::string_view tag) {
  return frame('C', Body{}.cstr(tag));
}

// Every frame of `bytes`, received `chunk` bytes at a time.
std::vector<Bytes> frames_of(const Bytes& bytes, std::size_t chunk) {
  ReadBuffer buffer;
  std::vector<Bytes> out;
  std::size_t sent = 0;
  while (true) {
    // Whole frames are taken out before more bytes are added. An empty result means the buffer
    // needs more; a filled one may still hold a refusal, which the next line checks.
    if (auto next = buffer.next_frame()) {
      EXPECT_TRUE(*next);
      // The copy keeps the tag in front of the body, without the length, and no longer depends on
      // the buffer.
      Bytes whole(1, static_cast<std::byte>((*next)->tag));
      whole.insert(whole.end(), (*next)->body.begin(), (*next)->body.end());
      out.push_back(std::move(whole));
      continue;
    }
    // Reached only when no whole frame is left, so the frames completed by the last read are still
    // returned.
    if (sent == bytes.size()) return out;
    auto room = buffer.room();
    EXPECT_GE(room.size(), ReadBuffer::kRoom);
    // Never more than the buffer offers or the script still has: with chunks of 7 and 3 bytes
    // left, 3 are copied.
    const std::size_t n = std::min({chunk, room.size(), bytes.size() - sent});
    std::memcpy(room.data(), bytes.data() + sent, n);
    buffer.received(n);
    sent += n;
  }
}

// Expects the form frames_of() makes, the tag in byte 0 and the body after it, so the input must
// not be empty.
backend::BackendMessage message_of(const Bytes& tagged) {
  auto m = backend::BackendMessage::parse(std::to_integer<std::uint8_t>(tagged[0]),
                                          std::span<const std::byte>(tagged).subspan(1));
  EXPECT_TRUE(m);
  return *m;
}

TEST(ReadBuffer, CutsFramesWhateverTheReadsCarry) {
  const std::string big(200'000, 'x');  // more than the room one read is given
  const Bytes stream = test::concat({row_description({"a"}), data_row(big), test::ready()});
  // One byte at a time splits every header, 7 lets reads and frames fall out of step, and with the
  // whole size the buffer's room sets the limit.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{65'536}, stream.size()}) {
    SCOPED_TRACE(chunk);
    auto frames = frames_of(stream, chunk);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(std::to_integer<char>(frames[0][0]), 'T');
    // Tag, column count, cell length and cell: 1 + 2 + 4 + 200,000 = 200,007 bytes.
    EXPECT_EQ(frames[1].size(), 1 + 2 + 4 + big.size());
    EXPECT_EQ(std::to_integer<char>(frames[2][0]), 'Z');
  }
}

TEST(ReadBuffer, RefusesAHeaderThatIsNoFrame) {
  ReadBuffer buffer;
  // The length field counts its own four bytes, so a length of 2 cannot be a frame.
  const Bytes bad = {std::byte{'D'}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{2}};
  auto room = buffer.room();
  std::memcpy(room.data(), bad.data(), bad.size());
  buffer.received(bad.size());
  auto next = buffer.next_frame();
  // The outer value is present because the header can be judged already; waiting for more bytes
  // would not help. The inner one carries the refusal.
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
}

// What each step of a reply yields, as a letter: m(ore), b(atch of n),
// d(one with n rows), f(ailed with a SQLSTATE).
std::string run(QueryExchange& exchange, const Bytes& reply) {
  std::string out;
  // Chunks of 3 are shorter than a frame's five-byte header, so each header arrives in pieces.
  for (const auto& f : frames_of(reply, 3)) {
    auto step = exchange.on_message(message_of(f));
    // Leaves no mark in the string, so the expected texts list only batches and ends.
    if (std::holds_alternative<QueryExchange::More>(step)) continue;
    if (auto* b = std::get_if<QueryExchange::Batch>(&step)) {
      out += 'b';
      out += std::to_string(b->rows.size());
    }
    if (auto* d = std::get_if<QueryExchange::Done>(&step)) {
      out += 'd';
      // A reply that ends without rows counts as 0, the same as one whose rows all went out in
      // batches.
      out += std::to_string(d->rows ? d->rows->size() : 0);
    }
    if (auto* e = std::get_if<QueryExchange::Failed>(&step)) {
      out += 'f';
      out += e->error.sqlstate_code().value_or("?");
    }
    out += ' ';
    if (exchange.finished()) break;  // the driver drains what follows itself
  }
  return out;
}

TEST(QueryExchange, ReadsAReplyAsBatches) {
  const Bytes rows3 = test::concat({row_description({"a"}), data_row("1"), data_row("2"),
                                    data_row("3"), command_complete("SELECT 3"), test::ready()});
  struct Case {
    const char* name;
    Bytes reply;
    std::size_t batch;
    QueryExchange::Columns columns;
    std::string steps;
    bool described;
  };
  // With a batch size of 2, the second row completes "b2" and the third comes with the end as
  // "d1". With 3, the batch takes all rows and the end has none, "d0". In the error case, the row
  // read before the error is not delivered, yet the columns stay known. With Known, the
  // description in the reply is not recorded.
  const Case cases[] = {
      {"batches and a rest", rows3, 2, QueryExchange::Columns::FromReply, "b2 d1 ", true},
      {"exact batches", rows3, 3, QueryExchange::Columns::FromReply, "b3 d0 ", true},
      {"batch size zero acts as one", rows3, 0, QueryExchange::Columns::FromReply, "b1 b1 b1 d0 ",
       true},
      {"known columns", rows3, 10, QueryExchange::Columns::Known, "d3 ", false},
      {"no rows", test::concat({command_complete("CREATE TABLE"), test::ready()}), 4,
       QueryExchange::Columns::FromReply, "d0 ", false},
      {"error mid-reply",
       test::concat({row_description({"a"}), data_row("1"),
                     test::error_response("ERROR", "22012", "division by zero"), test::ready()}),
       4, QueryExchange::Columns::FromReply, "f22012 ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryExchange exchange(c.batch, DropPolicy::CancelAndDrain, c.columns);
    EXPECT_EQ(run(exchange, c.reply), c.steps);
    EXPECT_TRUE(exchange.finished());
    EXPECT_EQ(exchange.columns().has_value(), c.described);
    // A finished exchange has nothing to cancel or drain, so it gives no drop plan.
    EXPECT_FALSE(exchange.drop());
  }
}

TEST(QueryExchange, EachKindOfStreamHasItsDropRule) {
  struct Case {
    DropPolicy policy;
    std::size_t skip;  // of 100 rows an owner allows
    bool cancel;
    std::size_t drain;
    bool discard;
  };
  // The draining policy lets the owner skip all 100 rows and reads on within kDrainBudget, so the
  // connection is kept. The discarding one skips and drains nothing and gives the connection up.
  // Both ask for a cancel.
  const Case cases[] = {
      {DropPolicy::CancelAndDrain, 100, true, kDrainBudget, false},
      {DropPolicy::CancelAndDiscard, 0, true, 0, true},
  };
  for (const auto& c : cases) {
    QueryExchange exchange(4, c.policy);
    (void)run(exchange, test::concat({row_description({"a"}), data_row("1")}));
    ASSERT_FALSE(exchange.finished());
    EXPECT_EQ(exchange.rows_to_skip(100), c.skip);
    auto drop = exchange.drop();
    ASSERT_TRUE(drop);
    EXPECT_EQ(drop->cancel, c.cancel);
    EXPECT_EQ(drop->drain, c.drain);
    EXPECT_EQ(drop->discard, c.discard);
    // drop() itself ends the exchange, so its plan is handed out once, and afterwards no rows may
    // be skipped under either policy.
    EXPECT_TRUE(exchange.finished());
    EXPECT_FALSE(exchange.drop());
    EXPECT_EQ(exchange.rows_to_skip(100), 0u);
  }
}

TEST(ReplyExchange, ReadsEachReplyToItsEnd) {
  const Bytes copy_in = frame('G', Body{}.u8(0).i16(0));
  const Bytes error = test::error_response("ERROR", "42P01", "no such table");
  struct Case {
    const char* name;
    ReplyExchange::Kind kind;
    Bytes reply;
    std::string end;  // "done" or the SQLSTATE of the error
    std::size_t frames_read;
  };
  // The frame count shows where each kind stops. A simple query reads through the ready message, 3
  // frames, but an error ends it after 1 and leaves the ready message unread. A copy start ends at
  // the server's go-ahead, since the client has to send next.
  const Case cases[] = {
      {"simple query", ReplyExchange::Kind::SimpleQuery,
       test::concat({command_complete("INSERT 0 2"), test::notice("n"), test::ready()}), "done", 3},
      {"simple query error", ReplyExchange::Kind::SimpleQuery, test::concat({error, test::ready()}),
       "42P01", 1},
      {"copy start", ReplyExchange::Kind::CopyStart, test::concat({copy_in, test::ready()}), "done",
       1},
      {"copy start refused", ReplyExchange::Kind::CopyStart, test::concat({error, test::ready()}),
       "42P01", 1},
      {"copy finish", ReplyExchange::Kind::CopyFinish,
       test::concat({command_complete("COPY 7"), test::ready()}), "done", 2},
      {"close", ReplyExchange::Kind::Sync, test::concat({frame('3'), test::ready()}), "done", 2},
      {"describe", ReplyExchange::Kind::Describe,
       test::concat(
           {frame('1'), frame('t', Body{}.i16(0)), row_description({"a", "b"}), test::ready()}),
       "done", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyExchange exchange(c.kind);
    std::string end;
    std::size_t read = 0;
    for (const auto& f : frames_of(c.reply, 5)) {
      ++read;
      auto step = exchange.on_frame(
          WireFrame{std::to_integer<std::uint8_t>(f[0]), std::span<const std::byte>(f).subspan(1)});
      if (std::holds_alternative<ReplyExchange::Done>(step)) end = "done";
      if (auto* e = std::get_if<ReplyExchange::Failed>(&step)) {
        end = e->error.sqlstate_code().value_or("?");
      }
      // Stops at the first end, so that read counts the frames the exchange needed and not those
      // in the script.
      if (!end.empty()) break;
    }
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(read, c.frames_read);
    if (c.kind == ReplyExchange::Kind::CopyFinish) {
      // The 7 is taken from the tag "COPY 7".
      EXPECT_EQ(exchange.row_count(), 7u);
    }
    if (c.kind == ReplyExchange::Kind::SimpleQuery && end == "done") {
      // The notice and the ready message are kept as well as the completion. Taking the messages
      // uses up the exchange, so it comes after the other checks.
      EXPECT_EQ(std::move(exchange).take_messages().size(), 3u);
    }
    if (c.kind == ReplyExchange::Kind::Describe) {
      // The two columns come from the row description, not from the parameter description before
      // it, which lists none.
      EXPECT_EQ(std::move(exchange).take_columns()->size(), 2u);
    }
  }
}

}  // namespace
}  // namespace orvandb::core
