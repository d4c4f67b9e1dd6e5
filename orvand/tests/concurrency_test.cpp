// Several clients at once, cancels, and clients that vanish.

#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/orvand_process.hpp"
#include "support/raw_client.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace orvand::testing;

// Drives a running engine process through raw client connections, all tests of the suite sharing
// one engine. A client opens a session and sends a statement without reading the answer; the test
// then cancels it, drops the connection or writes from other sessions meanwhile. Answers are
// judged by their message tags: TDCZ is a row description, one data row, the completion and ready.
// Most checks of a disturbance therefore end with a plain SELECT 1 that must give TDCZ. Counts
// over 100000000000 rows stand for statements that do not end by themselves within a test.
class Concurrency : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine_ = std::make_unique<OrvandProcess>(); }
  static void TearDownTestSuite() { engine_.reset(); }
  static int port() { return engine_->port(); }
  // One process for the suite, so its log also holds the sessions of the tests that ran before.
  inline static std::unique_ptr<OrvandProcess> engine_;
};

struct Key {
  std::int32_t pid = 0;
  std::int32_t secret = 0;
};

// Takes in the start-up answer and keeps the pair that a cancel request must present. Both numbers
// stay 0 when no K message is in it.
Key startup_key(RawClient& c) {
  Key k;
  for (const auto& m : c.startup()) {
    if (m.tag == 'K') {
      // The K body holds two 32-bit numbers: the pid at offset 0 and the secret at offset 4.
      k.pid = static_cast<std::int32_t>(get32(m.body, 0));
      k.secret = static_cast<std::int32_t>(get32(m.body, 4));
    }
  }
  return k;
}

// Joins texts by appending (GCC 12 warns falsely on "literal" + std::string).
template <class... T>
std::string cat(const T&... parts) {
  std::string out;
  (out.append(parts), ...);
  return out;
}

// Gives the first message with the tag, or null. The pointer leads into the caller's vector, which
// must stay alive and unchanged while it is used.
const Message* find(const std::vector<Message>& ms, char tag) {
  for (const auto& m : ms)
    if (m.tag == tag) return &m;
  return nullptr;
}

// The flight's answer is the cancel's error, and the session goes on.
void expect_canceled_then_serving(RawClient& c) {
  // Reading up to ready empties the canceled flight, so the messages read after SELECT 1 belong to
  // that query alone.
  auto ms = c.read_until_ready();
  const Message* e = find(ms, 'E');
  ASSERT_NE(e, nullptr) << tags(ms);
  EXPECT_EQ(error_field(e->body, 'C'), "57014");
  EXPECT_EQ(error_field(e->body, 'M'), "canceling statement due to user request");
  c.query("SELECT 1");
  EXPECT_EQ(tags(c.read_until_ready()), "TDCZ");
}

TEST_F(Concurrency, CancelInterruptsARunningStatementAndTheSessionGoesOn) {
  RawClient c(port());
  Key k = startup_key(c);
  c.query("SELECT count(*) FROM range(100000000000)");
  // Gives the statement time to begin, so that the cancel meets it running.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  send_cancel(port(), k.pid, k.secret);
  expect_canceled_then_serving(c);
}

// A cancel that comes while the session still reads and prepares the
// statement it was sent for (here a long IN list to bind) is not lost: the
// statement stops as it starts.
TEST_F(Concurrency, CancelBeforeTheStatementRunsStopsItWhenItStarts) {
  RawClient c(port());
  Key k = startup_key(c);
  // Without the cancel, only this would end it.
  c.query("SET statement_timeout = '20s'");
  ASSERT_EQ(find(c.read_until_ready(), 'E'), nullptr);
  // The list holds -1 to -50000 while i + 1 is at least 1, so the filter drops no row: its only
  // effect is a long text to parse and bind.
  std::string sql = "SELECT count(*) FROM range(100000000000) t(i) WHERE i + 1 NOT IN (";
  for (int v = 1; v <= 50000; ++v) sql += (v > 1 ? ",-" : "-") + std::to_string(v);
  sql += ")";
  c.extended(sql, {0});
  // Much shorter than the 300 ms in the test above, so that the cancel can arrive while the
  // statement is still being prepared.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  send_cancel(port(), k.pid, k.secret);
  // The cancel ends with its flight: the next statement runs.
  expect_canceled_then_serving(c);
}

TEST_F(Concurrency, CancelOfAnIdleSessionOrWithAWrongKeyIsIgnored) {
  RawClient c(port());
  Key k = startup_key(c);
  // The key is right but nothing runs, so this request must not be kept for the next statement
  // either.
  send_cancel(port(), k.pid, k.secret);
  // Pid and secret must both match: here one bit of the secret is flipped, and in the next request
  // the pid is moved.
  send_cancel(port(), k.pid, k.secret ^ 1);
  send_cancel(port(), k.pid + 1000, k.secret);
  c.query("SELECT 1");
  EXPECT_EQ(tags(c.read_until_ready()), "TDCZ");

  RawClient busy(port());
  Key bk = startup_key(busy);
  // With a statement in progress, a wrongly accepted cancel would show as an E message. The range
  // is smaller than in the other tests because this count has to reach its end.
  busy.query("SELECT count(*) FROM range(3000000000)");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  send_cancel(port(), bk.pid, bk.secret ^ 0x5A5A);
  auto ms = busy.read_until_ready();
  // The text after << is evaluated only when the check fails, which is just when an E message
  // exists to read from.
  EXPECT_EQ(find(ms, 'E'), nullptr) << error_field(find(ms, 'E')->body, 'M');
}

TEST_F(Concurrency, CancelDuringAStreamEndsItWithAnErrorAndReady) {
  RawClient c(port());
  Key k = startup_key(c);
  c.extended("SELECT i, repeat('x', 100) FROM range(50000000) t(i)");
  // Takes 100 messages first, so that the cancel comes with the stream under way.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(c.read().has_value());
  send_cancel(port(), k.pid, k.secret);
  std::size_t rows = 0;
  std::optional<Message> m;
  std::string code;
  // Rows sent before the cancel took effect still arrive, so they are counted and passed over
  // until Z. If no message comes, m is empty and the assertion after the loop fails.
  while ((m = c.read())) {
    if (m->tag == 'D') ++rows;
    if (m->tag == 'E') code = error_field(m->body, 'C');
    if (m->tag == 'Z') break;
  }
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(code, "57014");
  // Fewer rows than the range holds shows that the stream was cut, not sent whole with an error
  // behind it.
  EXPECT_LT(rows, 50000000u);
  c.query("SELECT 1");
  EXPECT_EQ(tags(c.read_until_ready()), "TDCZ");
}

TEST_F(Concurrency, AClientKilledMidStreamIsCleanedUp) {
  {
    RawClient c(port());
    // With a small buffer and a client that stops reading after ten messages, the engine still has
    // rows to write when the connection goes.
    c.set_receive_buffer(4096);
    c.startup();
    c.extended("SELECT i, repeat('y', 200) FROM range(100000000) t(i)");
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(c.read().has_value());
    c.abort();
  }
  // The session notices the reset on its next write and ends.
  bool closed = false;
  // Looks up to 100 times, 50 ms apart, so about five seconds at most, and stops once the counts
  // agree.
  for (int i = 0; i < 100 && !closed; ++i) {
    std::string log = engine_->log_text();
    // Counted over the whole log, sessions of earlier tests included: equal numbers mean that
    // every session opened so far has closed.
    std::size_t opens = 0, closes = 0;
    for (std::size_t p = log.find("\"session-open\""); p != std::string::npos;
         p = log.find("\"session-open\"", p + 1))
      ++opens;
    for (std::size_t p = log.find("\"session-close\""); p != std::string::npos;
         p = log.find("\"session-close\"", p + 1))
      ++closes;
    closed = opens == closes;
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(closed);
  RawClient next(port());
  next.startup();
  next.query("SELECT 1");
  EXPECT_EQ(tags(next.read_until_ready()), "TDCZ");
}

TEST_F(Concurrency, AClientThatLeavesDuringALongStatementStopsIt) {
  {
    RawClient c(port());
    c.startup();
    c.query("SELECT count(*) FROM range(100000000000)");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    // A count has no row to send before it is done, so a failed write cannot reveal the departure
    // here. The log has to show that the engine noticed it by other means.
    gone = engine_->log_text().find("\"client-gone\"") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
  RawClient next(port());
  next.startup();
  next.query("SELECT 1");
  EXPECT_EQ(tags(next.read_until_ready()), "TDCZ");
}

TEST_F(Concurrency, EightConnectionsWriteOneTableInTransactions) {
  test_support::TempDir temp("orvand-conc");
  const auto& dir = temp.path();
  std::string file = (dir / "shared.orvan").string();
  {
    RawClient c(port());
    c.startup();
    c.query(cat("CREATE DATABASE \"", file, "\""));
    auto ms = c.read_until_ready();
    ASSERT_EQ(find(ms, 'E'), nullptr) << error_field(find(ms, 'E')->body, 'M');
  }
  constexpr int kConnections = 8, kRounds = 50;
  std::atomic<int> failures{0};
  // One slot for each thread, made before the threads start, so no two threads write the same
  // string and no lock is needed.
  std::vector<std::string> first_error(kConnections);
  std::vector<std::thread> threads;
  for (int t = 0; t < kConnections; ++t) {
    // t is taken by value because the loop goes on changing it; what is taken by reference lives
    // until after the join.
    threads.emplace_back([&, t] {
      RawClient c(port());
      c.startup();
      auto step = [&](const std::string& sql) {
        c.query(sql);
        auto ms = c.read_until_ready();
        if (const Message* e = find(ms, 'E')) {
          // The increment stands first in the condition so that it runs for each error. The text
          // is kept only while this thread's slot is empty, so that errors following from the
          // first do not cover it.
          if (failures.fetch_add(1) == 0 || first_error[t].empty())
            first_error[t] = error_field(e->body, 'M');
          return false;
        }
        return true;
      };
      step(cat("ATTACH DATABASE \"", file, "\" AS \"shared\""));
      step("SET search_path TO \"shared\", public");
      for (int r = 0; r < kRounds; ++r) {
        step("BEGIN TRANSACTION");
        // Repeated in each round: whichever connection comes first makes the table, and the others
        // must cope with finding it there or being made at the same time.
        step("CREATE TABLE IF NOT EXISTS loads(conn INTEGER, round INTEGER)");
        step(cat("INSERT INTO loads VALUES (", std::to_string(t), ", ", std::to_string(r), ")"));
        step("COMMIT");
      }
      step("DETACH DATABASE \"shared\"");
    });
  }
  // The strings in first_error are plain, so they may be read only once their writers have ended.
  for (auto& th : threads) th.join();
  for (const auto& e : first_error) EXPECT_EQ(e, "");
  EXPECT_EQ(failures.load(), 0);
  RawClient c(port());
  c.startup();
  // A new session attaches the file under another name, so it counts what was committed and not
  // what a writer saw in its own transaction.
  c.query(cat("ATTACH DATABASE \"", file, "\" AS \"check\""));
  c.read_until_ready();
  c.query("SELECT count(*) FROM \"check\".public.loads");
  auto ms = c.read_until_ready();
  ASSERT_NE(find(ms, 'D'), nullptr) << tags(ms);
  std::int64_t n = 0;
  // The cell holds the count as eight raw bytes, not as digits, so it is copied into the integer.
  std::memcpy(&n, data_row_cells(find(ms, 'D')->body)[0]->data(), 8);
  // 8 connections times 50 rounds make 400 rows; a lost or doubled insert would change the number.
  EXPECT_EQ(n, kConnections * kRounds);
}

// Writers of one database file's table catalog run one at a time (the
// engine library's column updates do not bear two at once): a second writer
// answers only once the first has ended, here by a cancel. Other tables of
// the file are not held up meanwhile.
TEST_F(Concurrency, WritersOfOneTableCatalogRunOneAtATime) {
  test_support::TempDir temp("orvand-catalog");
  const std::string file = (temp.path() / "shared.orvan").string();
  RawClient a(port());
  const Key ka = startup_key(a);
  RawClient b(port());
  startup_key(b);
  RawClient c(port());
  startup_key(c);
  // Gives the error's text, or an empty string on success, so that a failed comparison with ""
  // prints the reason.
  const auto ran = [](RawClient& s, const std::string& sql) {
    s.query(sql);
    const auto ms = s.read_until_ready();
    const Message* e = find(ms, 'E');
    return e ? error_field(e->body, 'M') : std::string();
  };
  ASSERT_EQ(ran(a, "CREATE DATABASE IF NOT EXISTS \"" + file + "\""), "");
  for (RawClient* s : {&a, &b, &c})
    ASSERT_EQ(ran(*s, "ATTACH DATABASE \"" + file + "\" AS shared"), "");
  // Two rows, so that a and b update different ones: if b waits, it is for the table and not for a
  // row.
  ASSERT_EQ(ran(a,
                "CREATE TABLE shared.public._table_catalog AS SELECT * FROM (VALUES ('a', 0), "
                "('b', 0)) v(table_name, row_count)"),
            "");
  ASSERT_EQ(ran(a, "CREATE TABLE shared.public.other AS SELECT 0 AS n"), "");

  // Sent without reading the answer; the long subquery keeps this write open while b and c act.
  a.query(
      "UPDATE shared.public._table_catalog SET row_count = (SELECT count(*) FROM "
      "range(100000000000)) WHERE table_name = 'a'");
  // a must have its turn before b asks, or b could write first and have nothing to wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  b.query("UPDATE shared.public._table_catalog SET row_count = 1 WHERE table_name = 'b'");
  // c waits for its own answer, which shows that the other table is free while a still runs, and
  // gives b time in which a wrong early answer would arrive.
  EXPECT_EQ(ran(c, "UPDATE shared.public.other SET n = 1"), "");
  // With a timeout of 0, poll only asks whether bytes are there already. The result 0 means b has
  // had no answer at all, not even an error.
  pollfd waiting{b.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "the second catalog writer ran beside the first";

  send_cancel(port(), ka.pid, ka.secret);
  const auto am = a.read_until_ready();
  ASSERT_NE(find(am, 'E'), nullptr) << tags(am);
  EXPECT_EQ(error_field(find(am, 'E')->body, 'C'), "57014");
  const auto bm = b.read_until_ready();
  ASSERT_NE(find(bm, 'C'), nullptr) << tags(bm);
  // UPDATE 1 shows that b's write was carried out after the wait, not refused. The zero byte ends
  // the tag in the message body.
  EXPECT_EQ(find(bm, 'C')->body, std::string("UPDATE 1") + '\0');
}

// One session's long statement on a table catalog holds the other writers
// of that catalog for a few seconds at most: it is cut short once it has
// held its turn for that long while they wait, and they then write.
TEST_F(Concurrency, ALongCatalogWriterIsCutShortForTheWaitingOnes) {
  test_support::TempDir temp("orvand-catalog-turn");
  const std::string file = (temp.path() / "shared.orvan").string();
  RawClient a(port());
  startup_key(a);
  RawClient b(port());
  startup_key(b);
  const auto ran = [](RawClient& s, const std::string& sql) {
    s.query(sql);
    const auto ms = s.read_until_ready();
    const Message* e = find(ms, 'E');
    return e ? error_field(e->body, 'C') + " " + error_field(e->body, 'M') : std::string();
  };
  ASSERT_EQ(ran(a, "CREATE DATABASE IF NOT EXISTS \"" + file + "\""), "");
  for (RawClient* s : {&a, &b})
    ASSERT_EQ(ran(*s, "ATTACH DATABASE \"" + file + "\" AS shared"), "");
  ASSERT_EQ(ran(a,
                "CREATE TABLE shared.public._table_catalog AS SELECT * FROM (VALUES ('a', 0), "
                "('b', 0)) v(table_name, row_count)"),
            "");
  a.query(
      "UPDATE shared.public._table_catalog SET row_count = (SELECT count(*) FROM "
      "range(100000000000)) WHERE table_name = 'a'");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Taken just before b asks, so the limit of 20 seconds covers b's whole wait for the turn.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(ran(b, "UPDATE shared.public._table_catalog SET row_count = 1 WHERE table_name = 'b'"),
            "");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));
  const auto am = a.read_until_ready();
  ASSERT_NE(find(am, 'E'), nullptr) << tags(am);
  EXPECT_EQ(error_field(find(am, 'E')->body, 'C'), "57014");
  // The code is the same as for a client's cancel, so only the text tells that the turn had run
  // out.
  EXPECT_NE(error_field(find(am, 'E')->body, 'M').find("write turn of the table catalog"),
            std::string::npos);
  // The session goes on, and its next statement is not cut.
  EXPECT_EQ(ran(a, "SELECT row_count FROM shared.public._table_catalog WHERE table_name = 'b'"),
            "");
}

}  // namespace
