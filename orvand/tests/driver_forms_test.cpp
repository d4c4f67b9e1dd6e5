// What the PostgreSQL drivers send, on the socket: parameter types left
// open, an error answered at a Flush, untyped parameters in a select list,
// bytea and array values in the client's forms, binary parameters,
// division by zero and statement_timeout.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/orvand_process.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace orvand::testing;

// The suite talks to one real server process over sockets. The static engine_ starts before the
// first test and stops after the last, while the tests open their own connections to port(). Free
// functions build the protocol messages as byte strings, the client sends them and reads up to
// ReadyForQuery, and answer() folds the replies into names, rows and an error. Tables outlive a
// connection in the shared process, so the tests that create one also drop it.
class DriverForms : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine_ = std::make_unique<OrvandProcess>(); }
  static void TearDownTestSuite() { engine_.reset(); }
  static int port() { return engine_->port(); }
  inline static std::unique_ptr<OrvandProcess> engine_;
};

// One value for Bind. An empty optional is SQL NULL, which differs from an empty string; format 0
// is text and 1 is binary, in which case value holds the raw bytes.
struct Param {
  std::optional<std::string> value;
  std::int16_t format = 0;
};

// Parses into the unnamed statement, which the next such Parse replaces. An OID of 0, or a list
// shorter than the parameters, leaves a type for the server to work out.
std::string parse_message(const std::string& sql, const std::vector<std::uint32_t>& oids) {
  std::string parse = cstr("") + cstr(sql);
  put16(parse, static_cast<std::uint16_t>(oids.size()));
  for (auto oid : oids) put32(parse, oid);
  return frame('P', parse);
}

// Parse, Bind (text results), Describe, Execute and Sync, as drivers send
// them in one write.
std::string extended(const std::string& sql, const std::vector<std::uint32_t>& oids,
                     const std::vector<Param>& params) {
  // The two empty names are the unnamed portal and the unnamed statement, the one parse_message
  // fills.
  std::string bind = cstr("") + cstr("");
  // Bind carries two counted lists: first a format code per parameter, then the values. The count
  // is therefore written twice.
  put16(bind, static_cast<std::uint16_t>(params.size()));
  for (const auto& p : params) put16(bind, static_cast<std::uint16_t>(p.format));
  put16(bind, static_cast<std::uint16_t>(params.size()));
  for (const auto& p : params) {
    if (!p.value) {
      // A length of -1, here as its unsigned bits, marks NULL and no bytes follow it. An empty
      // string would be sent with length 0.
      put32(bind, 0xFFFFFFFFu);
      continue;
    }
    put32(bind, static_cast<std::uint32_t>(p.value->size()));
    bind += *p.value;
  }
  // A single result format code applies to all result columns; 0 asks for text.
  put16(bind, 1);
  put16(bind, 0);
  std::string exec = cstr("");
  // A row limit of 0 means no limit, so Execute runs the portal to its end.
  put32(exec, 0);
  // Describe names the portal, not the statement, so the reply has a row description but no
  // parameter description. Sync must come last: it brings the ReadyForQuery that read_until_ready
  // waits for.
  return parse_message(sql, oids) + frame('B', bind) + frame('D', named('P', "")) +
         frame('E', exec) + frame('S', "");
}

// The rows of a simple query in text form, or its error's SQLSTATE.
struct Answer {
  std::vector<std::string> names;
  std::vector<std::vector<std::optional<std::string>>> rows;
  // Stays empty unless an ErrorResponse arrived, so comparing it with "" is how the tests assert
  // success.
  std::string sqlstate;
  std::string message;
};

// Gathers the messages that carry results and skips the others, so a test that cares about message
// order has to check tags() as well. Rows received before an error are kept, and a later error
// replaces an earlier one.
Answer answer(const std::vector<Message>& ms) {
  Answer a;
  for (const auto& m : ms) {
    if (m.tag == 'T') {
      for (const auto& f : row_description(m.body)) a.names.push_back(f.name);
    } else if (m.tag == 'D') {
      a.rows.push_back(data_row_cells(m.body));
    } else if (m.tag == 'E') {
      a.sqlstate = error_field(m.body, 'C');
      a.message = error_field(m.body, 'M');
    }
  }
  return a;
}

// Reads through ReadyForQuery even when the statement fails, which leaves the connection ready for
// the next call.
Answer simple(RawClient& c, const std::string& sql) {
  c.query(sql);
  return answer(c.read_until_ready());
}

// The caller's holder owns the client and must outlive the returned reference. The replies to the
// startup message are not passed on.
RawClient& text_client(std::unique_ptr<RawClient>& holder, int port) {
  holder = std::make_unique<RawClient>(port);
  holder->startup({{"user", "quenlo_internal_user"}});
  return *holder;
}

TEST_F(DriverForms, AnErrorIsAnsweredAtFlushAndOneReadyFollowsTheSync) {
  std::unique_ptr<RawClient> holder;
  RawClient& c = text_client(holder, port());
  // There is no Sync here, only a Flush. The Parse fails, the Describe after it is skipped, and
  // the Flush must push the error out at once; a driver waiting for it would otherwise hang.
  c.send_raw(parse_message("SELEC 1", {0}) + frame('D', named('S', "")) + frame('H', ""));
  auto error = c.read();
  ASSERT_TRUE(error.has_value());
  ASSERT_EQ(error->tag, 'E');
  EXPECT_EQ(error_field(error->body, 'C'), "42601");
  c.send_raw(frame('S', ""));
  auto ms = c.read_until_ready();
  ASSERT_EQ(tags(ms), "Z");
  EXPECT_EQ(ms[0].body, "I");
  // Nothing else was left behind: the next answer is the next query's.
  c.query("SELECT 7 AS n");
  auto next = c.read_until_ready();
  EXPECT_EQ(tags(next), "TDCZ");
}

TEST_F(DriverForms, ParametersKeepEveryOutputColumn) {
  struct Case {
    std::string sql;
    std::vector<std::uint32_t> oids;
    std::vector<Param> params;
    std::vector<std::string> names;
    std::vector<std::optional<std::string>> row;
  };
  // The OID lists {0, 0} and {} both leave the types open, and 23 declares int4. The array cases
  // compare inside SQL, so the result is one boolean and does not depend on how a list is printed.
  // In {"a,b",c} the quotes keep the comma inside the first element, which gives two elements, not
  // three.
  const std::vector<Case> cases = {
      {"SELECT $1 AS v, $2 AS w", {0, 0}, {{"a"}, {"b"}}, {"v", "w"}, {"a", "b"}},
      {"SELECT $1 AS v, $2 AS w", {}, {{"a"}, {std::nullopt}}, {"v", "w"}, {"a", std::nullopt}},
      {"SELECT $1 || '' AS v", {0}, {{"x"}}, {"v"}, {"x"}},
      {"SELECT x AS v FROM (SELECT $1 AS x) s", {0}, {{"y"}}, {"v"}, {"y"}},
      {"SELECT $1::INTEGER + 1 AS v", {0}, {{"41"}}, {"v"}, {"42"}},
      {"SELECT $1 + 1 AS v", {0}, {{"4"}}, {"v"}, {"5"}},
      {"SELECT $1 AS v, 2 AS w", {23}, {{"7"}}, {"v", "w"}, {"7", "2"}},
      {"SELECT $1::BYTEA AS b, $2 AS t, $3::INTEGER AS i",
       {0, 0, 0},
       {{"\\x01"}, {"s"}, {"3"}},
       {"b", "t", "i"},
       {"\\x01", "s", "3"}},
      {"SELECT $1::INTEGER[] = [1, 2, 3] AS same", {0}, {{"{1,2,3}"}}, {"same"}, {"t"}},
      {"SELECT $1::TEXT[] = ['a,b', 'c'] AS same", {0}, {{"{\"a,b\",c}"}}, {"same"}, {"t"}},
  };
  std::unique_ptr<RawClient> holder;
  RawClient& c = text_client(holder, port());
  for (const auto& k : cases) {
    c.send_raw(extended(k.sql, k.oids, k.params));
    auto ms = c.read_until_ready();
    Answer a = answer(ms);
    // Stops the test on an error, because the later checks read rows[0].
    ASSERT_EQ(a.sqlstate, "") << k.sql << ": " << a.message;
    // Parse and Bind complete, row description, one row, command complete, ready. The T has to be
    // present even when the parameter types were left open.
    EXPECT_EQ(tags(ms), "12TDCZ") << k.sql;
    EXPECT_EQ(a.names, k.names) << k.sql;
    ASSERT_EQ(a.rows.size(), 1u) << k.sql;
    EXPECT_EQ(a.rows[0], k.row) << k.sql;
  }
}

TEST_F(DriverForms, ParameterTypesAreDescribed) {
  std::unique_ptr<RawClient> holder;
  RawClient& c = text_client(holder, port());
  // This Describe names the statement, so no Bind is needed and the reply holds the parameter
  // types (t) ahead of the row description (T).
  c.send_raw(parse_message("SELECT $1::BYTEA AS b, $2 AS t, $3::INTEGER AS i", {0, 0, 0}) +
             frame('D', named('S', "")) + frame('S', ""));
  auto ms = c.read_until_ready();
  ASSERT_EQ(tags(ms), "1tTZ");
  const std::string& d = ms[1].body;
  // The body is a two-byte count followed by four-byte OIDs, hence the offsets 2, 6 and 10. The
  // casts give bytea (17) and int4 (23); the uncast $2 is described as text (25).
  ASSERT_EQ(get16(d, 0), 3);
  EXPECT_EQ(get32(d, 2), 17u);
  EXPECT_EQ(get32(d, 6), 25u);
  EXPECT_EQ(get32(d, 10), 23u);
}

TEST_F(DriverForms, ByteaIsReadInTheClientsForms) {
  struct Case {
    std::string what;
    std::string sql;
    std::vector<Param> params;
    std::string expected;  // the text form of the bytes
  };
  const std::vector<Case> cases = {
      {"hex literal", "SELECT '\\x0102'::BYTEA", {}, "\\x0102"},
      {"hex literal in CAST", "SELECT CAST('\\x00ff' AS BYTEA)", {}, "\\x00ff"},
      {"escape literal", "SELECT 'a\\001\\\\'::BYTEA", {}, "\\x61015c"},
      {"plain literal", "SELECT 'ab'::BYTEA", {}, "\\x6162"},
      {"hex text parameter", "SELECT $1::BYTEA", {{"\\x0001ff"}}, "\\x0001ff"},
      {"escape text parameter", "SELECT $1::BYTEA", {{"a\\000"}}, "\\x6100"},
      {"binary parameter", "SELECT $1::BYTEA", {{std::string("\x00\x01\xff", 3), 1}}, "\\x0001ff"},
  };
  std::unique_ptr<RawClient> holder;
  RawClient& c = text_client(holder, port());
  for (const auto& k : cases) {
    c.send_raw(extended(k.sql, {}, k.params));
    Answer a = answer(c.read_until_ready());
    ASSERT_EQ(a.sqlstate, "") << k.what << ": " << a.message;
    ASSERT_EQ(a.rows.size(), 1u) << k.what;
    EXPECT_EQ(a.rows[0][0], k.expected) << k.what;
  }
  // Three hex digits leave half a byte over, so the value must be refused rather than padded or
  // cut.
  c.send_raw(extended("SELECT $1::BYTEA", {}, {{"\\x012"}}));
  EXPECT_EQ(answer(c.read_until_ready()).sqlstate, "22023");
}

TEST_F(DriverForms, ByteaRoundTripsThroughATableAndCopy) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("orvand-bytea-" + std::to_string(::getpid()));
  std::filesystem::create_directory(dir);
  std::unique_ptr<RawClient> holder;
  RawClient& c = text_client(holder, port());
  ASSERT_EQ(simple(c, "CREATE TABLE bt (b BYTEA)").sqlstate, "");
  // One Bind mixes a binary value with a hex text value. The zero byte, the backslash and 0xff are
  // the bytes that text or CSV escaping is most likely to change.
  c.send_raw(extended("INSERT INTO bt VALUES ($1), ($2)", {17, 17},
                      {{std::string("\x00\x5c\xff", 3), 1}, {"\\x0a0d"}}));
  ASSERT_EQ(answer(c.read_until_ready()).sqlstate, "");
  const std::string file = (dir / "b.csv").string();
  EXPECT_EQ(simple(c, "COPY bt TO '" + file + "' (FORMAT csv, HEADER)").sqlstate, "");
  // Empties the table so that the rows checked below can only have come from the file.
  EXPECT_EQ(simple(c, "DELETE FROM bt").sqlstate, "");
  EXPECT_EQ(simple(c, "COPY bt FROM '" + file + "' (FORMAT csv, HEADER)").sqlstate, "");
  // The length shows that bytes were restored and not their spelling: \x005cff is 3 bytes but 8
  // characters. ORDER BY makes the row positions fixed, with 00 before 0a.
  Answer a = simple(c, "SELECT b, octet_length(b) FROM bt ORDER BY b");
  ASSERT_EQ(a.rows.size(), 2u);
  EXPECT_EQ(a.rows[0][0], "\\x005cff");
  EXPECT_EQ(a.rows[0][1], "3");
  EXPECT_EQ(a.rows[1][0], "\\x0a0d");
  simple(c, "DROP TABLE bt");
  std::filesystem::remove_all(dir);
}

TEST_F(DriverForms, DivisionByZeroIsAnError) {
  std::unique_ptr<RawClient> holder;
  RawClient& c = text_client(holder, port());
  // The divisor is zero as a literal, under a decimal, from a column and from an expression, so
  // folding constants alone could not pass all four.
  for (const std::string sql :
       {"SELECT 1/0", "SELECT 1.5 / 0", "SELECT x / y FROM (VALUES (1, 0)) t(x, y)",
        "SELECT 10 / (2 - 2) * 3"}) {
    Answer a = simple(c, sql);
    EXPECT_EQ(a.sqlstate, "22012") << sql;
    EXPECT_EQ(a.message, "division by zero") << sql;
  }
  // The values show how operands are grouped. 12 / -2 * 3 is -18, where taking -2 * 3 as the
  // divisor would give -2; 2 / 2 ^ 2 is 0.5, where dividing first would give 1. A NULL divisor
  // gives NULL and no error.
  Answer a = simple(c, "SELECT 7 / 2 AS h, 12 / -2 * 3 AS m, 2 / 2 ^ 2 AS p, 1 / NULL AS n");
  ASSERT_EQ(a.rows.size(), 1u) << a.message;
  EXPECT_EQ(a.rows[0],
            (std::vector<std::optional<std::string>>{"3.5", "-18", "0.5", std::nullopt}));
}

TEST_F(DriverForms, StatementTimeoutCancelsALongStatement) {
  std::unique_ptr<RawClient> holder;
  RawClient& c = text_client(holder, port());
  // A bare number counts milliseconds, and SHOW gives it back with its unit.
  EXPECT_EQ(simple(c, "SET statement_timeout = 200").sqlstate, "");
  EXPECT_EQ(simple(c, "SHOW statement_timeout").rows[0][0], "200ms");
  // A hundred billion rows are meant to outlast 200 ms by far, so the statement ends by the
  // timeout and not by finishing.
  Answer a = simple(c, "SELECT count(*) FROM range(100000000000)");
  EXPECT_EQ(a.sqlstate, "57014");
  EXPECT_EQ(a.message, "canceling statement due to statement timeout");
  // The connection survives the cancellation, and the limit still in force does not stop a short
  // statement.
  EXPECT_EQ(simple(c, "SELECT 1 AS n").rows.size(), 1u);
  EXPECT_EQ(simple(c, "SET statement_timeout TO '1min'").sqlstate, "");
  EXPECT_EQ(simple(c, "SHOW statement_timeout").rows[0][0], "1min");
  // A value that is no duration is refused with 22023. The RESET after it returns the setting to
  // 0, which means no limit.
  EXPECT_EQ(simple(c, "SET statement_timeout = 'soon'").sqlstate, "22023");
  EXPECT_EQ(simple(c, "RESET statement_timeout").sqlstate, "");
  EXPECT_EQ(simple(c, "SHOW statement_timeout").rows[0][0], "0");
}

TEST_F(DriverForms, StatementTimeoutFromTheStartupOptions) {
  // Connects without text_client because the startup message needs the extra options entry, which
  // must act like a SET issued before the first statement.
  RawClient c(port());
  auto ms = c.startup({{"user", "quenlo_internal_user"}, {"options", "-c statement_timeout=150"}});
  ASSERT_EQ(ms.back().tag, 'Z');
  EXPECT_EQ(simple(c, "SHOW statement_timeout").rows[0][0], "150ms");
  Answer a = simple(c, "SELECT count(*) FROM range(100000000000)");
  EXPECT_EQ(a.sqlstate, "57014");
  EXPECT_EQ(a.message, "canceling statement due to statement timeout");
}

TEST_F(DriverForms, TypeCatalogNamesArrayTypes) {
  std::unique_ptr<RawClient> holder;
  RawClient& c = text_client(holder, port());
  // Alias a ranges over array types and b is the element type found through typelem. For int4 that
  // gives OID 23 and its array type 1007; GROUP BY folds repeats should several array types share
  // the element.
  Answer a = simple(c,
                    "SELECT b.oid, b.typarray FROM pg_catalog.pg_type a LEFT JOIN "
                    "pg_catalog.pg_type b ON b.oid = a.typelem WHERE a.typcategory = 'A' "
                    "AND b.typname = 'int4' GROUP BY b.oid, b.typarray");
  ASSERT_EQ(a.sqlstate, "") << a.message;
  ASSERT_EQ(a.rows.size(), 1u);
  EXPECT_EQ(a.rows[0], (std::vector<std::optional<std::string>>{"23", "1007"}));
}

TEST_F(DriverForms, CopyFromStdinInTextOrCsvSaysWhatItAccepts) {
  std::unique_ptr<RawClient> holder;
  RawClient& c = text_client(holder, port());
  ASSERT_EQ(simple(c, "CREATE TABLE ct (x INTEGER)").sqlstate, "");
  // The second statement names no format, which in PostgreSQL means text. The refusal must be an
  // error reply: an invitation to send data would leave both sides waiting, since no data follows.
  for (const std::string sql : {"COPY ct FROM STDIN WITH (FORMAT csv)", "COPY ct FROM STDIN"}) {
    Answer a = simple(c, sql);
    EXPECT_EQ(a.sqlstate, "0A000") << sql;
    EXPECT_NE(a.message.find("accepts only FORMAT ARROWSTREAM"), std::string::npos) << a.message;
  }
  simple(c, "DROP TABLE ct");
}

}  // namespace

namespace {

// What other drivers and tools send and this server does not serve: each
// refusal says what to do instead (as the README lists them), and the
// session goes on.
TEST_F(DriverForms, StatementsOtherDriversSendSayWhatToDoInstead) {
  std::unique_ptr<RawClient> holder;
  RawClient& c = text_client(holder, port());
  // Both tables exist, so the refusals of DROP and TRUNCATE with two names cannot be mistaken for
  // a missing table.
  ASSERT_EQ(simple(c, "CREATE TABLE dr1 (x INTEGER)").sqlstate, "");
  ASSERT_EQ(simple(c, "CREATE TABLE dr2 (x INTEGER)").sqlstate, "");
  // Shared tails of the messages. Each case puts the statement's own name in front, and the whole
  // text is compared.
  const std::string whole =
      " is not supported: a transaction block is committed or rolled back as a whole; run it "
      "without savepoints";
  const std::string cursors =
      " is not supported: this server keeps no cursors; run the query itself, or read its rows "
      "in parts through the extended protocol (Execute with a row limit)";
  const std::string notifications =
      " is not supported: this server sends no notifications; query the data for the change "
      "instead";
  const std::string stdout_text =
      "COPY TO STDOUT is not supported; run the query itself, or write a file with COPY "
      "(<query>) TO '<path>' WITH (FORMAT csv)";
  // The expected codes differ by kind: 42601 for syntax not served, 42501 for statements not
  // permitted, 22023 for a bad setting value and 0A000 for several statements in one call, whose
  // message also counts them.
  const struct {
    std::string sql, sqlstate, message;
  } kCases[] = {
      {"SAVEPOINT s1", "42601", "SAVEPOINT" + whole},
      {"RELEASE SAVEPOINT s1", "42601", "RELEASE SAVEPOINT" + whole},
      {"ROLLBACK TO SAVEPOINT s1", "42601", "ROLLBACK TO SAVEPOINT" + whole},
      {"DECLARE c CURSOR FOR SELECT 1", "42601", "DECLARE CURSOR" + cursors},
      {"FETCH FORWARD 10 FROM c", "42601", "FETCH" + cursors},
      {"CLOSE c", "42601", "CLOSE" + cursors},
      {"LISTEN ch", "42601", "LISTEN" + notifications},
      {"UNLISTEN *", "42601", "UNLISTEN" + notifications},
      {"NOTIFY ch, 'x'", "42601", "NOTIFY" + notifications},
      {"COPY dr1 TO STDOUT", "42601", stdout_text},
      {"COPY (SELECT 1) TO STDOUT WITH (FORMAT csv)", "42601", stdout_text},
      {"PREPARE p AS SELECT 1", "42501",
       "PREPARE is not permitted; prepare the statement through the extended protocol (Parse, "
       "then Bind and Execute)"},
      {"EXECUTE p", "42501",
       "EXECUTE is not permitted; run a statement prepared through the extended protocol with "
       "Bind and Execute"},
      {"DEALLOCATE ALL", "42501",
       "DEALLOCATE is not permitted; close a statement prepared through the extended protocol "
       "with Close"},
      {"DROP TABLE dr1, dr2", "42601",
       "DROP of several objects in one statement is not supported; drop one object per "
       "statement"},
      {"TRUNCATE dr1, dr2", "42601",
       "TRUNCATE of several tables in one statement is not supported; truncate one table per "
       "statement"},
      {"SET TimeZone = 'Europe/Berlin'", "22023",
       "invalid value for parameter \"TimeZone\": \"Europe/Berlin\"; this server keeps TimeZone "
       "UTC: convert in the query with AT TIME ZONE"},
      {"SET DateStyle = 'ISO';SET extra_float_digits = 2;show transaction_isolation", "0A000",
       "several SQL statements were sent in one call (3); send one statement per call"},
  };
  for (const auto& r : kCases) {
    Answer a = simple(c, r.sql);
    EXPECT_EQ(a.sqlstate, r.sqlstate) << r.sql;
    EXPECT_EQ(a.message, r.message) << r.sql;
    // Each refusal is followed by a plain query on the same connection, so a case that broke the
    // session is named in the output.
    EXPECT_EQ(simple(c, "SELECT 1").sqlstate, "") << "after " << r.sql;
  }
  // One object at a time is served, a function's argument list included.
  EXPECT_EQ(simple(c, "DROP TABLE dr1").sqlstate, "");
  EXPECT_EQ(simple(c, "TRUNCATE dr2").sqlstate, "");
  EXPECT_EQ(simple(c, "CREATE MACRO two_args(a, b) AS a + b").sqlstate, "");
  EXPECT_EQ(simple(c, "DROP MACRO two_args").sqlstate, "");
  simple(c, "DROP TABLE dr2");
}

}  // namespace

namespace {

std::string be32(std::uint32_t v) {
  std::string s;
  put32(s, v);
  return s;
}

// The high half goes first, as network order needs, and the second cast keeps just the low 32
// bits. be64(6) is seven zero bytes and then 06.
std::string be64(std::uint64_t v) {
  return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v));
}

// A type declared in Parse is the parameter's: described as declared, a
// binary value read as that type and cast where the statement needs another.
TEST_F(DriverForms, DeclaredTypesAreTheParametersTypes) {
  // A fixed column of 1, 5 and 9; each case appends its own condition, and the count shows how the
  // parameter compared.
  const std::string bigints =
      "SELECT count(*) AS n FROM (VALUES (1::BIGINT), (5::BIGINT), (9::BIGINT)) t(x) WHERE ";
  struct Case {
    std::string sql;
    std::vector<std::uint32_t> oids;
    std::vector<Param> params;
    std::vector<std::uint32_t> described;
    std::string value;
  };
  // With 6 sent as four or as eight bytes, x < 6 matches 1 and 5, so the count is 2. The double's
  // bits 0x3FF8000000000000 are 1.5. For x = 1.25 the count must be 0: turning the parameter into
  // a BIGINT would round it to 1 and match a row.
  const std::vector<Case> cases = {
      {"SELECT $1 AS v", {1043}, {{"x"}}, {1043}, "x"},
      {bigints + "x < $1", {23}, {{be32(6), 1}}, {23}, "2"},
      {bigints + "x < $1", {20}, {{be64(6), 1}}, {20}, "2"},
      {"SELECT ($1::REAL + 0)::VARCHAR AS v",
       {701},
       {{be64(0x3FF8000000000000ULL), 1}},
       {701},
       "1.5"},
      {"SELECT $1 || 'x' AS v", {23}, {{"5"}}, {23}, "5x"},
      {bigints + "x = $1", {1700}, {{"1.25"}}, {1700}, "0"},
      {"SELECT octet_length($1) AS v", {17}, {{std::string("\0\xff", 2), 1}}, {17}, "2"},
  };
  std::unique_ptr<RawClient> holder;
  RawClient& c = text_client(holder, port());
  for (const auto& k : cases) {
    // Describes the statement alone first, to see the types before any value is bound. The
    // extended() call below parses the same text again into the unnamed statement.
    c.send_raw(parse_message(k.sql, k.oids) + frame('D', named('S', "")) + frame('S', ""));
    auto described = c.read_until_ready();
    // Only the first two tags are fixed here, which is enough to make described[1] the parameter
    // description read below.
    ASSERT_EQ(tags(described).substr(0, 2), "1t") << k.sql;
    std::vector<std::uint32_t> oids;
    // Steps over the two-byte count, so OID number i starts at offset 2 + 4 * i.
    for (std::uint16_t i = 0; i < get16(described[1].body, 0); ++i)
      oids.push_back(get32(described[1].body, 2 + 4 * i));
    EXPECT_EQ(oids, k.described) << k.sql;
    c.send_raw(extended(k.sql, k.oids, k.params));
    Answer a = answer(c.read_until_ready());
    ASSERT_EQ(a.sqlstate, "") << k.sql << ": " << a.message;
    ASSERT_EQ(a.rows.size(), 1u) << k.sql;
    EXPECT_EQ(a.rows[0][0], k.value) << k.sql;
  }
  // A binary value of a type read only as text is refused, and the session
  // goes on.
  c.send_raw(extended("SELECT $1 AS v", {1082}, {{be32(0), 1}}));
  Answer refused = answer(c.read_until_ready());
  EXPECT_EQ(refused.sqlstate, "0A000");
  EXPECT_EQ(
      refused.message,
      "binary format (1) is not supported for parameter $1 of type date; send it as text (0)");
  EXPECT_EQ(simple(c, "SELECT 1").sqlstate, "");
}

}  // namespace
