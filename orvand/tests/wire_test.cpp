// The engine's protocol as a client sees it on the socket: start-up,
// extended and simple queries, errors and their drain, limits and bad
// input. The engine runs as its own process, started as the system does.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/orvand_process.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace orvand::testing;

// One engine process serves the whole suite, so whatever a test leaves behind stays visible to
// later ones. Tables therefore need names that differ between tests (tags_t, blk), and the clients
// open at one moment must stay within the 40 connections given at start.
class Wire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine_ = std::make_unique<OrvandProcess>(std::vector<std::string>{"--max-connections=40"});
  }
  static void TearDownTestSuite() { engine_.reset(); }
  static int port() { return engine_->port(); }
  inline static std::unique_ptr<OrvandProcess> engine_;
};

// Copies the value's bytes as they lie in memory, which is the expected little-endian cell only on
// a little-endian host; there le<std::int32_t>(5) gives 05 00 00 00. T must be trivially copyable.
template <class T>
std::string le(T v) {
  std::string s(sizeof(T), '\0');
  std::memcpy(s.data(), &v, sizeof(T));
  return s;
}

TEST_F(Wire, StartupSendsNothingButAuthKeyParametersAndReady) {
  RawClient c(port());
  auto ms = c.startup();
  ASSERT_FALSE(ms.empty());
  std::string t = tags(ms);
  // One letter per message, in order of arrival: authentication, key data, seven parameters,
  // ready. A notice or an extra parameter would change the string and fail here.
  EXPECT_EQ(t, "RKSSSSSSSZ");
  // Four zero bytes are the 32-bit authentication kind 0, meaning that no password is asked for.
  EXPECT_EQ(ms[0].body, std::string(4, '\0'));
  // The key data holds two 32-bit numbers, process id and then secret, which a client sends back
  // in a cancel request.
  EXPECT_NE(get32(ms[1].body, 0), 0u);
  EXPECT_NE(get32(ms[1].body, 4), 0u);
  std::vector<std::string> params;
  // A parameter body is name, zero byte, value, zero byte, so cutting at the first zero leaves the
  // name alone.
  for (const auto& m : ms)
    if (m.tag == 'S') params.push_back(m.body.substr(0, m.body.find('\0')));
  EXPECT_EQ(params, (std::vector<std::string>{"server_version", "server_encoding",
                                              "client_encoding", "DateStyle", "TimeZone",
                                              "integer_datetimes", "standard_conforming_strings"}));
  EXPECT_EQ(ms.back().body, "I");
}

TEST_F(Wire, EngineDescriptorIsLoopbackHostAndPort) {
  EXPECT_EQ(engine_->descriptor(), "qnl.tcp://127.0.0.1:" + std::to_string(port()));
}

TEST_F(Wire, ExtendedQueryAnswersInTheSystemsOrderWithBinaryCells) {
  RawClient c(port());
  c.startup();
  c.extended(
      "SELECT 42::BIGINT AS a, DATE '2000-01-01' AS d, 12.34::DECIMAL(10,2) AS n, NULL::TEXT AS z");
  auto ms = c.read_until_ready();
  // The letters answer Parse, Bind, Describe, Execute and Sync in turn; the later indexes into ms
  // rely on this exact shape, hence the ASSERT.
  ASSERT_EQ(tags(ms), "12TDCZ");
  auto fields = row_description(ms[2].body);
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0].name, "a");
  EXPECT_EQ(fields[0].oid, 20u);
  EXPECT_EQ(fields[2].oid, 1700u);
  // A numeric's modifier packs precision into the upper 16 bits and scale into the lower ones,
  // plus 4: for DECIMAL(10,2) that is 655360 + 2 + 4 = 655366.
  EXPECT_EQ(fields[2].typmod, (10 << 16) + 2 + 4);
  for (const auto& f : fields) EXPECT_EQ(f.format, 2);
  auto cells = data_row_cells(ms[3].body);
  EXPECT_EQ(cells[0], le<std::int64_t>(42));
  // In format 2 a date travels as its Julian day number in four bytes, and 2000-01-01 is day
  // 2451545. PostgreSQL's own binary format would count from that date and send 0.
  EXPECT_EQ(cells[1], le<std::int32_t>(2451545));
  // The decimal is sent as its unscaled integer, 12.34 * 100 = 1234; the reader needs the scale
  // from the row description's modifier to place the point.
  EXPECT_EQ(cells[2], le<std::int64_t>(1234));
  // NULL is an absent cell, distinct from a present cell of length zero.
  EXPECT_EQ(cells[3], std::nullopt);
  EXPECT_EQ(ms[4].body, cstr("SELECT 1"));
}

TEST_F(Wire, CountStarIsNamedCountAndEightBytes) {
  RawClient c(port());
  c.startup();
  c.extended("SELECT COUNT(*) FROM range(7)");
  auto ms = c.read_until_ready();
  ASSERT_EQ(tags(ms), "12TDCZ");
  auto fields = row_description(ms[2].body);
  EXPECT_EQ(fields[0].name, "count");
  EXPECT_EQ(data_row_cells(ms[3].body)[0], le<std::int64_t>(7));
}

TEST_F(Wire, ResultFormatOneIsGivenOrRefusedAndTheSessionGoesOn) {
  RawClient c(port());
  c.startup();
  c.extended("SELECT 1::INTEGER AS one", {1});
  auto ms = c.read_until_ready();
  ASSERT_EQ(tags(ms), "12TDCZ");
  // Format 1 is big-endian, unlike format 2. The length 4 is passed explicitly because the string
  // constructor would otherwise stop at the first zero byte and yield an empty string.
  EXPECT_EQ(data_row_cells(ms[3].body)[0], std::string("\0\0\0\1", 4));
  c.extended("SELECT DATE '2024-01-01' AS d", {1});
  ms = c.read_until_ready();
  // Parse succeeds and the refusal takes the place of BindComplete. The rest of the pipeline is
  // then skipped up to Sync, which gives the single Ready; the query after it proves that the
  // drain ended at the right message.
  ASSERT_EQ(tags(ms), "1EZ");
  EXPECT_EQ(error_field(ms[1].body, 'C'), "0A000");
  EXPECT_EQ(error_field(ms[1].body, 'M'),
            "binary format (1) is not supported for column \"d\" of type date; ask for its result "
            "as text (0)");
  c.extended("SELECT 2");
  EXPECT_EQ(tags(c.read_until_ready()), "12TDCZ");
}

TEST_F(Wire, SeveralStatementsAreRefusedInBothProtocols) {
  RawClient c(port());
  c.startup();
  c.query("SELECT 1; SELECT 2");
  auto ms = c.read_until_ready();
  // The call is refused as a whole: no row of the first statement comes out before the error.
  ASSERT_EQ(tags(ms), "EZ");
  EXPECT_EQ(error_field(ms[0].body, 'C'), "0A000");
  EXPECT_EQ(error_field(ms[0].body, 'M'),
            "several SQL statements were sent in one call (2); send one statement per call");
  c.extended("SELECT 1; SELECT 2");
  ms = c.read_until_ready();
  // No ParseComplete precedes the error, so here the refusal already happens at Parse.
  ASSERT_EQ(tags(ms), "EZ");
  EXPECT_EQ(error_field(ms[0].body, 'C'), "0A000");
  // Text after the semicolon that holds only a comment doesn't count as a second statement, while
  // a call with nothing but a comment gets EmptyQueryResponse instead of CommandComplete.
  c.query("SELECT 1; -- only a comment after\n");
  EXPECT_EQ(tags(c.read_until_ready()), "TDCZ");
  c.query("  -- nothing\n");
  EXPECT_EQ(tags(c.read_until_ready()), "IZ");
}

TEST_F(Wire, SimpleQueryUsesTheConnectionsDefaultFormat) {
  RawClient bin(port());
  bin.startup();
  bin.query("SELECT 5::INTEGER");
  auto ms = bin.read_until_ready();
  ASSERT_EQ(tags(ms), "TDCZ");
  EXPECT_EQ(row_description(ms[0].body)[0].format, 2);
  EXPECT_EQ(data_row_cells(ms[1].body)[0], le<std::int32_t>(5));

  RawClient text(port());
  // The explicit list carries only a user and no result format option, so this session falls back
  // to text, whereas the plain startup() above leads to format 2. A simple query has no format
  // field of its own, which leaves start-up as the place to choose.
  text.startup({{"user", "someone"}});
  text.query("SELECT 5::INTEGER");
  ms = text.read_until_ready();
  ASSERT_EQ(tags(ms), "TDCZ");
  EXPECT_EQ(row_description(ms[0].body)[0].format, 0);
  EXPECT_EQ(data_row_cells(ms[1].body)[0], std::optional<std::string>("5"));
}

TEST_F(Wire, CommandTagsCarryTheCounts) {
  RawClient c(port());
  c.startup();
  struct T {
    const char* sql;
    const char* tag;
  };
  // The rows build on each other, so their order matters. The insert stores 0 to 4; the update
  // raises 0, 1 and 2, leaving 1, 2, 3, 3, 4; the delete removes the single 4; the four rows left
  // give both "SELECT 4" tags.
  const T kTags[] = {
      {"CREATE TABLE tags_t(x INTEGER)", "CREATE TABLE"},
      {"INSERT INTO tags_t SELECT * FROM range(5)", "INSERT 0 5"},
      {"UPDATE tags_t SET x = x + 1 WHERE x < 3", "UPDATE 3"},
      {"DELETE FROM tags_t WHERE x = 4", "DELETE 1"},
      {"CREATE TABLE tags_u AS SELECT * FROM tags_t", "SELECT 4"},
      {"SELECT * FROM tags_u", "SELECT 4"},
      {"DROP TABLE tags_u", "DROP TABLE"},
      {"BEGIN TRANSACTION", "BEGIN"},
      {"COMMIT", "COMMIT"},
  };
  for (const auto& t : kTags) {
    SCOPED_TRACE(t.sql);
    c.query(t.sql);
    auto ms = c.read_until_ready();
    // Guards the size() - 2 index below, which would wrap round on a shorter answer. That index is
    // the message just before Ready, whether or not rows came first.
    ASSERT_GE(ms.size(), 2u);
    EXPECT_EQ(ms[ms.size() - 2].tag, 'C') << tags(ms);
    EXPECT_EQ(ms[ms.size() - 2].body, cstr(t.tag));
    for (const auto& m : ms) EXPECT_NE(m.tag, 'E') << error_field(m.body, 'M');
  }
  // DML answers with its count, never with the engine's count row.
  c.query("INSERT INTO tags_t VALUES (9)");
  EXPECT_EQ(tags(c.read_until_ready()), "CZ");
}

TEST_F(Wire, FailedBlockRefusesUntilRollbackAndCommitRollsBack) {
  RawClient c(port());
  c.startup();
  // Created before BEGIN, so that the table outlives the rollback and can be counted at the end.
  c.query("CREATE TABLE blk(x INTEGER)");
  c.read_until_ready();
  c.query("BEGIN");
  auto ms = c.read_until_ready();
  EXPECT_EQ(ms.back().body, "T");
  c.query("INSERT INTO blk VALUES (1)");
  c.read_until_ready();
  c.query("SELECT * FROM nope");
  ms = c.read_until_ready();
  ASSERT_EQ(tags(ms), "EZ");
  EXPECT_EQ(error_field(ms[0].body, 'C'), "42P01");
  // The status byte in Ready moves from T (in a block) to E (failed block), and stays there until
  // the block is ended.
  EXPECT_EQ(ms.back().body, "E");
  // Even a statement that is valid by itself is refused while the block is failed.
  c.query("SELECT 1");
  ms = c.read_until_ready();
  ASSERT_EQ(tags(ms), "EZ");
  EXPECT_EQ(error_field(ms[0].body, 'C'), "25P02");
  c.query("COMMIT");
  ms = c.read_until_ready();
  ASSERT_EQ(tags(ms), "CZ");
  // COMMIT on a failed block succeeds as a command, but its tag tells the client that the work was
  // undone. The count of 0 below confirms that the inserted row is gone.
  EXPECT_EQ(ms[0].body, cstr("ROLLBACK"));
  EXPECT_EQ(ms.back().body, "I");
  c.query("SELECT count(*) FROM blk");
  ms = c.read_until_ready();
  EXPECT_EQ(data_row_cells(ms[1].body)[0], le<std::int64_t>(0));
}

TEST_F(Wire, TransactionWarningsAreNotices) {
  RawClient c(port());
  c.startup();
  c.query("COMMIT");
  auto ms = c.read_until_ready();
  // The warning is a notice ahead of a normal CommandComplete, so a client that looks only for
  // errors sees success.
  ASSERT_EQ(tags(ms), "NCZ");
  EXPECT_EQ(error_field(ms[0].body, 'C'), "25P01");
  EXPECT_EQ(error_field(ms[0].body, 'S'), "WARNING");
  c.query("BEGIN");
  c.read_until_ready();
  // The second BEGIN warns and leaves the first block open; one ROLLBACK is then enough to return
  // to idle.
  c.query("BEGIN");
  ms = c.read_until_ready();
  ASSERT_EQ(tags(ms), "NCZ");
  EXPECT_EQ(error_field(ms[0].body, 'C'), "25001");
  c.query("ROLLBACK");
  EXPECT_EQ(c.read_until_ready().back().body, "I");
}

TEST_F(Wire, PortalSuspendsAtMaxRowsAndResumes) {
  RawClient c(port());
  c.startup();
  // An Execute body is the portal name, here the unnamed portal, followed by the row limit.
  std::string exec = cstr("");
  put32(exec, 3);
  // Sync is held back because it would end the implicit transaction, and the suspended portal with
  // it, before the second Execute could resume it.
  c.extended("SELECT * FROM range(5)", {2}, 3, /*sync=*/false);
  c.send_raw(frame('E', exec) + frame('S', ""));
  auto ms = c.read_until_ready();
  EXPECT_EQ(tags(ms), "12TDDDsDDCZ");
  // The tag counts the rows of the last Execute only: of five rows, three went out before the
  // suspension and two after it.
  EXPECT_EQ(ms[ms.size() - 2].body, cstr("SELECT 2"));
}

TEST_F(Wire, NamedStatementsAndPortalsCloseCleanly) {
  RawClient c(port());
  c.startup();
  // Parse carries the statement name, the SQL and a count of declared parameter types. Zero leaves
  // the type of $1 to the engine, which takes it from the cast.
  std::string parse = cstr("s1") + cstr("SELECT $1::INTEGER + 1 AS v");
  put16(parse, 0);
  // Bind's fields must follow this order: portal, statement, number of parameter formats (0 means
  // all text), number of parameters, each value's length and bytes, number of result formats, and
  // the formats themselves (one, 0 for text).
  std::string bind = cstr("p1") + cstr("s1");
  put16(bind, 0);
  put16(bind, 1);
  put32(bind, 1);
  bind += "4";
  put16(bind, 1);
  put16(bind, 0);
  std::string exec = cstr("p1");
  put32(exec, 0);
  // Everything goes out in one write with a single Sync. Describing a statement yields two
  // replies, t and T, which puts the data row at index 4; each of the two Closes adds a 3.
  c.send_raw(frame('P', parse) + frame('D', named('S', "s1")) + frame('B', bind) +
             frame('E', exec) + frame('C', named('P', "p1")) + frame('C', named('S', "s1")) +
             frame('S', ""));
  auto ms = c.read_until_ready();
  ASSERT_EQ(tags(ms), "1tT2DC33Z");
  EXPECT_EQ(data_row_cells(ms[4].body)[0], std::optional<std::string>("5"));
}

TEST_F(Wire, EngineErrorsAreMappedAndScrubbed) {
  RawClient c(port());
  c.startup();
  struct E {
    const char* sql;
    const char* code;
  };
  const E kErrors[] = {
      {"SELEC 1", "42601"},
      {"SELECT * FROM no_such_table", "42P01"},
      {"SELECT nocol FROM range(1)", "42703"},
      {"SELECT 'abc'::INTEGER", "22P02"},
      {"SELECT 2147483647::INTEGER + 1", "22003"},
      {"SELECT * FROM read_csv('/nonexistent/x.csv')", "58P01"},
  };
  for (const auto& e : kErrors) {
    SCOPED_TRACE(e.sql);
    c.extended(e.sql);
    auto ms = c.read_until_ready();
    ASSERT_GE(ms.size(), 2u);
    const Message* err = nullptr;
    // The error's position depends on the step that fails, so it is searched for by tag rather
    // than by index.
    for (const auto& m : ms)
      if (m.tag == 'E') err = &m;
    ASSERT_NE(err, nullptr) << tags(ms);
    EXPECT_EQ(error_field(err->body, 'C'), e.code);
    EXPECT_EQ(error_field(err->body, 'S'), "ERROR");
    // The message must not carry the engine's suggestions, its excerpt of the query or the name of
    // the library beneath it.
    std::string msg = error_field(err->body, 'M');
    EXPECT_EQ(msg.find("Did you mean"), std::string::npos);
    EXPECT_EQ(msg.find("LINE"), std::string::npos);
    EXPECT_EQ(msg.find("DuckDB"), std::string::npos);
  }
}

TEST_F(Wire, SslRequestIsDeclinedAndStartupContinues) {
  RawClient c(port());
  std::string ssl;
  // This packet has no tag byte: a length of 8, which counts itself, and the request code.
  put32(ssl, 8);
  put32(ssl, 80877103);
  c.send_raw(ssl);
  char n = 0;
  // The reply is one bare byte without a length, so it is read straight from the socket; the
  // framed reader would wait for a header that does not come.
  ASSERT_EQ(::recv(c.fd(), &n, 1, 0), 1);
  EXPECT_EQ(n, 'N');
  EXPECT_EQ(c.startup().back().tag, 'Z');
}

// Bytes that break the protocol, and whether they are sent as the connection's first packet or
// inside a started session.
struct BadInput {
  const char* name;
  std::string bytes;
  bool after_startup;
};

TEST_F(Wire, BadInputGetsFatalAndTheServerGoesOn) {
  // A length counts its own four bytes, so 4 leaves no room for the protocol code.
  std::string short_len;
  put32(short_len, 4);
  std::string huge_startup;
  // Only 8 of the announced 20000 bytes are sent, so the engine has to refuse on the length alone
  // instead of waiting for the rest.
  put32(huge_startup, 20000);
  put32(huge_startup, 196608);
  std::string wrong_version;
  put32(wrong_version, 8);
  // The upper 16 bits hold the major version: this is 2.0, where 196608 is 3.0.
  put32(wrong_version, 0x00020000);
  std::string unterminated;
  // The length is correct, 4 + 4 + 4 for "user", so the fault lies in the missing zero byte and
  // not in the framing.
  put32(unterminated, 12);
  put32(unterminated, 196608);
  unterminated += "user";
  std::string oversize = "Q";
  // Nearly 4 GiB are announced and nothing follows; waiting for the body or reserving space for it
  // would hang or exhaust the engine.
  put32(oversize, 0xFFFFFFF0u);
  std::string tiny = "Q";
  put32(tiny, 2);
  const BadInput kBad[] = {
      {"length below minimum", short_len, false},
      {"start-up packet too long", huge_startup, false},
      {"unknown protocol", wrong_version, false},
      {"unterminated parameters", unterminated, false},
      {"message longer than allowed", oversize, true},
      {"length below four", tiny, true},
      {"unknown message type", frame('z', "garbage"), true},
      {"query without terminator", frame('Q', "SELECT 1"), true},
      {"bind with broken counts", frame('B', cstr("") + cstr("") + std::string("\xFF\xFF", 2)),
       true},
  };
  // Each case gets a new connection, because the one before it has been closed by the engine.
  for (const auto& b : kBad) {
    SCOPED_TRACE(b.name);
    RawClient c(port());
    if (b.after_startup) c.startup();
    c.send_raw(b.bytes);
    auto m = c.read();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->tag, 'E');
    EXPECT_EQ(error_field(m->body, 'S'), "FATAL");
    EXPECT_EQ(error_field(m->body, 'C'), "08P01");
    EXPECT_TRUE(c.closed_by_server());
  }
  RawClient ok(port());
  ok.startup();
  ok.query("SELECT 1");
  EXPECT_EQ(tags(ok.read_until_ready()), "TDCZ");
}

TEST_F(Wire, ProbeThatClosesAtOnceIsHarmless) {
  for (int i = 0; i < 5; ++i) {
    RawClient probe(port());
    probe.close();
  }
  RawClient ok(port());
  EXPECT_EQ(ok.startup().back().tag, 'Z');
}

TEST_F(Wire, StrayCopyMessagesOutsideCopyAreIgnored) {
  RawClient c(port());
  c.startup();
  // Nothing answers these three messages, not even the CopyFail, so the next reply read belongs to
  // SELECT 1. The large payload also has to be consumed in full, or its bytes would be taken for
  // message headers.
  c.send_raw(frame('d', std::string(100000, 'x')) + frame('c', "") + frame('f', cstr("dropped")));
  c.query("SELECT 1");
  EXPECT_EQ(tags(c.read_until_ready()), "TDCZ");
}

TEST(WireLimits, TooManyClientsGetFatal53300) {
  OrvandProcess engine({"--max-connections=2"});
  RawClient a(engine.port()), b(engine.port()), c(engine.port());
  a.startup();
  b.startup();
  c.send_raw(RawClient::startup_packet({{"user", "u"}}));
  auto m = c.read();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(error_field(m->body, 'C'), "53300");
  EXPECT_EQ(error_field(m->body, 'M'), "sorry, too many clients already");
  EXPECT_EQ(error_field(m->body, 'S'), "FATAL");
}

// Pooled connections (named so at start-up) stop short of the limit by the
// reserve; a connection of any other name still gets one of those slots, and
// a freed slot takes a pooled one again.
TEST(WireLimits, PooledConnectionsLeaveTheReserveToOthers) {
  OrvandProcess engine({"--max-connections=16"});
  const int reserve = 2;  // an eighth of 16
  // Both lists name the same user, so application_name is the only thing that can separate pooled
  // from other connections.
  const std::vector<std::pair<std::string, std::string>> pooled = {
      {"user", "quenlo_internal_user"}, {"application_name", "orvandb-pool"}};
  const std::vector<std::pair<std::string, std::string>> named = {{"user", "quenlo_internal_user"},
                                                                  {"application_name", "psql"}};
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 16 - reserve; ++i) {
    held.push_back(std::make_unique<RawClient>(engine.port()));
    ASSERT_EQ(tags(held.back()->startup(pooled)).back(), 'Z') << i;
  }
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> params;
    bool admitted;
  };
  // The order matters, since admitted clients stay connected. With 14 pooled ones held, another is
  // refused; the next two cases take slots 15 and 16; after that either kind is refused.
  const std::vector<Case> cases = {
      {"pooled beyond the share", pooled, false},
      {"another name", named, true},
      {"no name", {{"user", "u"}}, true},
      {"pooled, engine full", pooled, false},
      {"no name, engine full", {{"user", "u"}}, false},
  };
  for (const auto& c : cases) {
    auto client = std::make_unique<RawClient>(engine.port());
    auto ms = client->startup(c.params);
    ASSERT_FALSE(ms.empty()) << c.what;
    if (c.admitted) {
      EXPECT_EQ(ms.back().tag, 'Z') << c.what;
      // Kept open so that it goes on using its slot; a refused client is destroyed at the end of
      // its turn.
      held.push_back(std::move(client));
      continue;
    }
    ASSERT_EQ(ms.front().tag, 'E') << c.what;
    EXPECT_EQ(error_field(ms.front().body, 'C'), "53300") << c.what;
    EXPECT_EQ(error_field(ms.front().body, 'M'), "sorry, too many clients already") << c.what;
  }
  // Three leave (the two that used the reserve and one pooled): the share
  // has room again.
  for (int i = 0; i < 3; ++i) {
    held.back()->close();
    held.pop_back();
  }
  bool admitted = false;
  // The engine notices a closed socket in its own time, so the attempt is repeated for about two
  // seconds (200 waits of 10 ms) rather than made once. With 13 connections left, one more pooled
  // one fits the share of 14.
  for (int attempt = 0; attempt < 200 && !admitted; ++attempt) {
    RawClient again(engine.port());
    auto ms = again.startup(pooled);
    admitted = !ms.empty() && ms.back().tag == 'Z';
    if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(admitted);
}

// A statement that needs more than the memory limit fails alone, as out of
// memory, and the session's next statement runs.
TEST(WireLimits, StatementOverTheMemoryLimitFailsWith53200) {
  OrvandProcess engine({"--memory-limit=64MB", "--threads=2"});
  RawClient c(engine.port());
  c.startup();
  // The joined string would need about 1 GB (ten million pieces of 100 bytes and their commas),
  // far above the 64 MB limit.
  c.query("SELECT length(string_agg(repeat('x', 100), ',')) FROM range(10000000)");
  auto failed = c.read_until_ready();
  ASSERT_EQ(tags(failed), "EZ");
  EXPECT_EQ(error_field(failed[0].body, 'C'), "53200");
  EXPECT_NE(error_field(failed[0].body, 'M').find("out of memory"), std::string::npos)
      << error_field(failed[0].body, 'M');
  c.query("SELECT 1");
  EXPECT_EQ(tags(c.read_until_ready()), "TDCZ");
}

}  // namespace

namespace {

// A result of many megabytes goes out while its next rows are encoded; the
// messages pipelined behind it, a suspended portal's rest and a following
// query's answer still arrive whole and in order.
TEST_F(Wire, LargeAnswersKeepTheirOrderWithPipelinedMessages) {
  RawClient c(port());
  c.startup();
  const std::string big = "SELECT i, repeat('x', 100) AS pad FROM range(60000) AS t(i)";
  std::string exec = cstr("");
  // A limit of 0 means no limit, so the second Execute fetches all that the first left in the
  // portal.
  put32(exec, 0);
  c.extended(big, {2}, 45000, /*sync=*/false);
  c.send_raw(frame('E', exec) + frame('S', ""));
  // Sent before any reply is read, so this query waits behind the large result while that is still
  // going out.
  c.extended("SELECT 42");
  auto first = c.read_until_ready();
  ASSERT_GE(first.size(), 6u);
  std::size_t rows = 0;
  std::int64_t expected = 0;
  bool in_order = true;
  for (const auto& m : first) {
    if (m.tag != 'D') continue;
    auto cells = orvand::testing::data_row_cells(m.body);
    std::int64_t v = 0;
    std::memcpy(&v, cells.at(0)->data(), 8);
    // The column i counts up from 0, so comparing it with a running number reveals a lost,
    // repeated or swapped row, which the tag string alone could not show.
    in_order = in_order && v == expected;
    ++expected;
    ++rows;
  }
  EXPECT_TRUE(in_order);
  EXPECT_EQ(rows, 60000u);
  EXPECT_EQ(tags(first), "12T" + std::string(45000, 'D') + "s" + std::string(15000, 'D') + "CZ");
  EXPECT_EQ(first[first.size() - 2].body, cstr("SELECT 15000"));
  auto second = c.read_until_ready();
  EXPECT_EQ(tags(second), "12TDCZ");
}

}  // namespace

namespace {

// A statement that fails after megabytes of rows: every row before the
// failure arrives in order, then the error, then Ready, and the session goes
// on. A second run of the same shows that nothing fetched ahead is left over.
TEST_F(Wire, AFailureAfterManyRowsComesAfterThemAndTheSessionGoesOn) {
  RawClient c(port());
  c.startup();
  constexpr std::int64_t kFailAt = 200000;
  // The failing row sits in the middle of the range, so there are rows both before it, which may
  // be sent, and after it, which must not be.
  const std::string sql =
      "SELECT CASE WHEN i = " + std::to_string(kFailAt) +
      " THEN error('stop here') ELSE i END AS v, repeat('x', 40) AS pad FROM range(400000) t(i)";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    c.extended(sql);
    auto ms = c.read_until_ready();
    std::int64_t expected = 0;
    bool in_order = true;
    std::string error;
    for (const auto& m : ms) {
      if (m.tag == 'D') {
        std::int64_t v = 0;
        std::memcpy(&v, orvand::testing::data_row_cells(m.body).at(0)->data(), 8);
        // A row that arrives after the error also counts as out of order, because error is no
        // longer empty by then.
        in_order = in_order && v == expected && error.empty();
        ++expected;
      }
      if (m.tag == 'E') error = error_field(m.body, 'M');
    }
    EXPECT_TRUE(in_order);
    // Rows 0 to 199999 precede the failure, so 200000 is the most that can arrive. Fewer are
    // accepted, as rows still being produced when the statement fails may not be sent.
    EXPECT_LE(expected, kFailAt);
    EXPECT_GT(expected, 10000);  // large enough to be sent while the rest is made
    EXPECT_NE(error.find("stop here"), std::string::npos) << error;
    ASSERT_FALSE(ms.empty());
    EXPECT_EQ(ms.back().tag, 'Z');
  }
  c.extended("SELECT 42");
  EXPECT_EQ(tags(c.read_until_ready()), "12TDCZ");
}

}  // namespace
