// The gRPC query service of the engine stand-in through the system's own
// gRPC client: errors with their ErrorInfo detail and in tag form, read-only
// refusals, unknown query ids, cancelled calls and the connection failures.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "orvandb/core/grpc/client.hpp"
#include "orvandb/core/grpc/codec.hpp"
#include "platform/arrow/ipc_reader.hpp"
#include "support/orvand_process.hpp"
#include "test_support/ports.hpp"

namespace {

using namespace orvand::testing;
namespace g = orvandb::core::grpc;
using orvandb::core::ClientErrorKind;

using test_support::free_port;

// Drives one engine process through GrpcClient and also through psql, which supplies reference
// totals and creates the database files that gRPC calls then name. run drains a statement to its
// first error, while the tests that look at results read the chunks themselves and decode the
// Arrow streams in them. An empty path from psql_binary means that neither place has the program,
// so the tests that need it assert on that first. The last test does its work in a child process
// that OtherUsersAreRefused starts as another user.
std::string psql_binary() {
  for (const char* p : {"/usr/bin/psql", "/usr/lib/postgresql/15/bin/psql"}) {
    if (std::filesystem::exists(p)) return p;
  }
  return {};
}

class GrpcService : public ::testing::Test {
 protected:
  // The tests of the suite share this engine. The gRPC port is chosen before the start because
  // both the listen argument and url() need its number, while the wire protocol port is left to
  // the system with 0 and reached through conninfo().
  static void SetUpTestSuite() {
    grpc_port_ = free_port();
    engine_ = std::make_unique<OrvandProcess>(std::vector<std::string>{
        "--listen-connection",
        "qnl.tcp://localhost:0,tcp.grpc://127.0.0.1:" + std::to_string(grpc_port_),
        "--grpc-threads=4", "--grpc-persist-results=true"});
    temp_.emplace("orvand-grpc");
    dir_ = temp_->path();
  }
  static void TearDownTestSuite() {
    // The engine goes before the folder, which holds database files it has worked with.
    engine_.reset();
    temp_.reset();
  }

  static std::string url() { return "http://127.0.0.1:" + std::to_string(grpc_port_); }

  // The SQL lands inside double quotes in a shell command, so callers write \\\" for a quote that
  // must reach the engine. They can also close the string and add another -c to run several
  // statements in one session. -A and -t leave bare rows with fields split by '|', -X ignores
  // startup files and -w keeps psql from waiting for a password.
  static CommandResult psql(const std::string& sql) {
    return run_command("PGCONNECT_TIMEOUT=10 " + psql_binary() + " -X -A -t -w \"" +
                       engine_->conninfo() + "\" -c \"" + sql + "\"");
  }

  static g::GrpcClient connect(g::GrpcConfig config) {
    auto client = g::GrpcClient::connect(std::move(config));
    // An ASSERT macro needs a function that returns void, so a failed connection ends the test
    // through an exception.
    if (!client) throw std::runtime_error(client.error().display());
    return std::move(*client);
  }

  // The query's first failure, or nothing when it ran to its end.
  static std::optional<orvandb::core::ClientError> run(const g::GrpcClient& client,
                                                       std::string_view sql) {
    // A failure can come when the call starts or with a later chunk, so both places are checked. A
    // chunk result that succeeds but is empty marks the end.
    auto stream = client.execute_query(sql);
    if (!stream) return stream.error();
    while (true) {
      auto chunk = stream->next_chunk();
      if (!chunk) return chunk.error();
      if (!*chunk) return std::nullopt;
    }
  }

  inline static std::unique_ptr<OrvandProcess> engine_;
  inline static int grpc_port_ = 0;
  inline static std::optional<test_support::TempDir> temp_;
  inline static std::filesystem::path dir_;
};

// What the record batches of a result hold, gathered part by part; a part
// after a finished stream starts a new stream (Async and Adaptive chunks are
// complete streams each).
struct Gathered : platform::arrow::StreamListener {
  std::int64_t rows = 0;
  std::int64_t sum_n = 0;
  std::int64_t text_bytes = 0;
  std::string first_text, last_text;
  // Counted by the loop that feeds the decoder, not by the callbacks.
  std::size_t parts = 0;
  std::size_t streams = 0;
  std::vector<std::string> names;

  platform::arrow::ArrowResult<void> on_schema(
      const std::shared_ptr<const platform::arrow::Schema>& schema) override {
    // One schema opens each stream, so this counts streams. The names are cleared to keep those of
    // the latest stream, otherwise several streams would pile up repeated columns.
    ++streams;
    names.clear();
    for (const auto& f : schema->fields) names.push_back(f.name);
    return {};
  }
  platform::arrow::ArrowResult<void> on_batch(platform::arrow::RecordBatch batch) override {
    // Columns 0 and 2 must be a 64-bit integer and a text with 32-bit offsets, as in the test's
    // query. Buffer 0, the validity bitmap, is not looked at, so the query must yield no nulls.
    const auto& n = *batch.columns.at(0);
    const auto& t = *batch.columns.at(2);
    // The array's offset counts elements, so it is added after the cast. The character buffer gets
    // no such shift because the text offsets already point into it: with offsets 0, 5, 10 the
    // second text is bytes 5 to 9.
    const auto* ints = reinterpret_cast<const std::int64_t*>(n.buffers.at(1).data) + n.offset;
    const auto* offsets = reinterpret_cast<const std::int32_t*>(t.buffers.at(1).data) + t.offset;
    const auto* chars = reinterpret_cast<const char*>(t.buffers.at(2).data);
    for (std::int64_t i = 0; i < batch.length; ++i) {
      sum_n += ints[i];
      std::string text(chars + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i]));
      text_bytes += static_cast<std::int64_t>(text.size());
      // rows grows after the loop, so during the first batch that has rows it is still 0, and i ==
      // 0 then picks the very first row of the result.
      if (rows == 0 && i == 0) first_text = text;
      last_text = std::move(text);
    }
    rows += batch.length;
    return {};
  }
};

TEST_F(GrpcService, SelectInEveryTransferModeMatchesTheWireProtocol) {
  ASSERT_FALSE(psql_binary().empty());
  const std::string sql =
      "SELECT i::BIGINT AS n, i * 0.5 AS f, 'row ' || i::VARCHAR AS t FROM range(300000) r(i)";
  // The same rows over the wire protocol, summarised by the engine.
  auto wire = psql("SELECT count(*), sum(n), sum(length(t)) FROM (" + sql + ") q");
  ASSERT_EQ(wire.code, 0) << wire.output;
  for (auto mode : {g::TransferMode::Sync, g::TransferMode::Async, g::TransferMode::Adaptive}) {
    auto config = g::GrpcConfig::from_endpoint(url());
    config.transfer_mode = mode;
    auto client = connect(config);
    auto stream = client.execute_query(sql);
    ASSERT_TRUE(stream) << stream.error().display();
    Gathered got;
    std::optional<platform::arrow::StreamDecoder> decoder;
    while (true) {
      auto part = stream->next_chunk();
      ASSERT_TRUE(part) << part.error().display();
      if (!*part) break;
      ++got.parts;
      // Where the decoder reads the Arrow buffers in place.
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>((*part)->data()) % 8, 0u) << g::to_string(mode);
      // A decoder that has seen the end of its stream is replaced, while an unfinished one is kept
      // because the next part continues its stream. got outlives the decoders, so its totals run
      // across streams.
      if (!decoder || decoder->ended()) decoder.emplace();
      auto fed = decoder->feed((*part)->bytes(), got);
      ASSERT_TRUE(fed) << fed.error().message;
    }
    // Laid out like psql's unaligned output, with the closing newline, so that the two strings can
    // be compared directly.
    const std::string summary = fmt::format("{}|{}|{}\n", got.rows, got.sum_n, got.text_bytes);
    EXPECT_EQ(summary, wire.output) << g::to_string(mode);
    EXPECT_EQ(got.first_text, "row 0");
    EXPECT_EQ(got.last_text, "row 299999");
    EXPECT_EQ(got.names, (std::vector<std::string>{"n", "f", "t"}));
    ASSERT_TRUE(stream->schema());
    EXPECT_EQ(stream->schema()->size(), 3u);
    EXPECT_GE(got.parts, 3u) << g::to_string(mode);
    if (mode != g::TransferMode::Sync) {
      EXPECT_GE(got.streams, 3u) << "three chunks";
    }
  }
}

// The received parts are decoded over their own memory: the record batches'
// buffers lie inside the part, nothing is copied out of it.
TEST_F(GrpcService, SyncPartsAreDecodedInPlace) {
  auto config = g::GrpcConfig::from_endpoint(url());
  config.transfer_mode = g::TransferMode::Sync;
  auto client = connect(config);
  auto stream = client.execute_query(
      "SELECT i::BIGINT AS n, i * 0.5 AS f, 'row ' || i::VARCHAR AS t FROM range(200000) r(i)");
  ASSERT_TRUE(stream) << stream.error().display();
  // One decoder serves the whole call, since in Sync mode the parts continue a single stream.
  platform::arrow::StreamDecoder decoder;
  std::int64_t rows = 0;
  while (true) {
    auto part = stream->next_chunk();
    ASSERT_TRUE(part) << part.error().display();
    if (!*part) break;
    const auto& bytes = **part;
    // The buffer carries an owner next to its pointer and size, so decoded batches can hold on to
    // the part's memory.
    platform::arrow::Buffer input{std::make_shared<g::SharedBytes>(bytes), bytes.data(),
                                  bytes.size()};
    // A part may hold several batches or none. An empty result means this input has no further
    // batch, and the outer loop then fetches the next part.
    while (true) {
      auto batch = decoder.next(input);
      ASSERT_TRUE(batch) << batch.error().message;
      if (!*batch) break;
      rows += (*batch)->length;
      for (const auto& column : (*batch)->columns) {
        for (const auto& buffer : column->buffers) {
          // An empty buffer, such as an absent validity bitmap, need not point into the part.
          if (buffer.size == 0) continue;
          // Both ends are checked: a buffer copied elsewhere would fall outside the part's address
          // range.
          EXPECT_GE(buffer.data, bytes.data());
          EXPECT_LE(buffer.data + buffer.size, bytes.data() + bytes.size());
        }
      }
    }
  }
  EXPECT_EQ(rows, 200000);
}

TEST_F(GrpcService, MissingTableThroughErrorInfo) {
  // The error must come out the same whichever way results are transferred.
  for (auto mode : {g::TransferMode::Sync, g::TransferMode::Async, g::TransferMode::Adaptive}) {
    auto config = g::GrpcConfig::from_endpoint(url());
    config.transfer_mode = mode;
    auto e = run(connect(config), "SELECT * FROM nope");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sqlstate, "42P01");
    EXPECT_EQ(e->kind, ClientErrorKind::Server);
    EXPECT_NE(e->message.find("nope"), std::string::npos) << e->message;
  }
}

TEST_F(GrpcService, MissingTableThroughTheTagForm) {
  auto client = connect(g::GrpcConfig::from_endpoint(url()));
  g::QueryParam query = client.query_param("SELECT * FROM nope");
  // Goes to the service below execute_query to get the raw call status, which the client would
  // already have turned into a ClientError. Starting the call succeeds, and the failure arrives
  // with the first read.
  auto stream = client.service()->execute_query(query, {});
  ASSERT_TRUE(stream);
  auto message = (*stream)->next();
  ASSERT_FALSE(message);
  g::CallStatus status = message.error();
  // Code 2 is gRPC's UNKNOWN, so the SQL state has to come from the details or the message.
  EXPECT_EQ(status.code, 2);
  EXPECT_FALSE(status.details.empty());
  // Must be taken before the details are cleared, because it is the reference for the message
  // recovered from the tags.
  auto with_details = g::error::from_status(status);
  status.details.clear();  // a client that reads only the message
  auto from_tags = g::error::from_status(status);
  EXPECT_EQ(from_tags.sqlstate, "42P01");
  EXPECT_EQ(from_tags.message, with_details.message);
  EXPECT_EQ(from_tags.kind, ClientErrorKind::Server);
}

TEST_F(GrpcService, WritesAndShimStatementsAreRefused) {
  auto client = connect(g::GrpcConfig::from_endpoint(url()));
  const char* statements[] = {
      "CREATE TABLE t(x INT)",
      "INSERT INTO t VALUES (1)",
      "ATTACH DATABASE '/tmp/x.orvan' AS x",
      "COPY (SELECT 1) TO '/tmp/out.csv'",
      "SET search_path TO public",
  };
  for (const char* sql : statements) {
    auto e = run(client, sql);
    ASSERT_TRUE(e) << sql;
    EXPECT_EQ(e->kind, ClientErrorKind::FeatureNotSupported) << sql << ": " << e->message;
  }
  // Either statement alone would be a plain read; it is the pair in one call that is refused.
  auto several = run(client, "SELECT 1; SELECT 2");
  ASSERT_TRUE(several);
  EXPECT_EQ(several->sqlstate, "0A000");
}

TEST_F(GrpcService, UnknownQueryId) {
  auto client = connect(g::GrpcConfig::from_endpoint(url()));
  g::QueryInfoParam info;
  info.query_id = "no-such-query";
  info.streaming = true;
  auto s = client.service()->get_query_info(info, {});
  ASSERT_TRUE(s);
  auto m = (*s)->next();
  ASSERT_FALSE(m);
  // Code 5 is gRPC's NOT_FOUND.
  EXPECT_EQ(m.error().code, 5);
  g::QueryResultParam result;
  result.query_id = "no-such-query";
  result.selector = std::uint64_t{0};
  auto r = client.service()->get_query_result(result, {});
  ASSERT_TRUE(r);
  auto e = (*r)->next();
  ASSERT_FALSE(e);
  EXPECT_EQ(g::error::from_status(e.error()).kind, ClientErrorKind::Server);
}

TEST_F(GrpcService, CallPastItsDeadlineEndsTheStatement) {
  auto config = g::GrpcConfig::from_endpoint(url());
  // The cross join below has 10^14 rows, far more than can be counted in half a second, so the
  // deadline is what ends it.
  config.request_timeout = std::chrono::milliseconds(500);
  auto client = connect(config);
  auto e = run(client, "SELECT count(*) FROM range(100000000000) a, range(1000) b");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, ClientErrorKind::Timeout) << e->message;
  // The engine interrupted the statement and serves the next call.
  auto next = run(connect(g::GrpcConfig::from_endpoint(url())), "SELECT * FROM nope");
  // The second call uses a fresh client without the short deadline. Its missing-table error shows
  // that the engine got as far as looking up names again.
  ASSERT_TRUE(next);
  EXPECT_EQ(next->sqlstate, "42P01");
}

TEST_F(GrpcService, DatabaseAttachedReadOnlyForTheCall) {
  ASSERT_FALSE(psql_binary().empty());
  // A name gRPC cannot carry in a header still reaches the engine in the
  // query message.
  const auto path = (dir_ / "caf\xc3\xa9.orvan").string();
  auto made = psql("CREATE DATABASE \\\"" + path + "\\\"");
  ASSERT_EQ(made.code, 0) << made.output;
  auto config = g::GrpcConfig::from_endpoint(url());
  config.database = path;
  auto client = connect(config);
  auto missing_table = run(client, "SELECT * FROM absent_table");
  ASSERT_TRUE(missing_table);
  // 42P01 comes from the table lookup, so the database itself was found and attached under its
  // non-ASCII name.
  EXPECT_EQ(missing_table->sqlstate, "42P01") << missing_table->message;

  auto other = g::GrpcConfig::from_endpoint(url());
  other.database = (dir_ / "missing.orvan").string();
  // SELECT 1 needs no table, so a failure here must come from the database file. The test accepts
  // whatever state it has except the missing-table one.
  auto missing_file = run(connect(other), "SELECT 1");
  ASSERT_TRUE(missing_file);
  EXPECT_NE(missing_file->sqlstate, "42P01");
}

// A write in the call's read-only database is refused as every write is:
// status 12, and the sequence a query would advance stays where it was.
TEST_F(GrpcService, WriteInTheCallsDatabaseIsStatus12) {
  ASSERT_FALSE(psql_binary().empty());
  const auto path = (dir_ / "seq.orvan").string();
  const std::string attach = "ATTACH DATABASE \\\"" + path + "\\\" AS s";
  // The quotes close and reopen around each -c, so one psql session runs all three statements and
  // s is still attached when the sequence is created.
  auto made = psql("CREATE DATABASE \\\"" + path + "\\\"\" -c \"" + attach +
                   "\" -c \"CREATE SEQUENCE s.public.seq");
  ASSERT_EQ(made.code, 0) << made.output;
  auto config = g::GrpcConfig::from_endpoint(url());
  config.database = path;
  auto client = connect(config);
  for (const char* sql : {"SELECT nextval('seq')", "SELECT nextval('public.seq') AS v"}) {
    auto e = run(client, sql);
    ASSERT_TRUE(e) << sql;
    EXPECT_EQ(e->kind, ClientErrorKind::FeatureNotSupported) << sql << ": " << e->message;
    EXPECT_EQ(e->sqlstate, "25006") << sql << ": " << e->message;
  }
  auto next = psql(attach + "\" -c \"SET search_path TO s, public\" -c \"SELECT nextval('seq')");
  ASSERT_EQ(next.code, 0) << next.output;
  // A new sequence starts at 1, so a refused call that had still advanced it would show up here as
  // 2 or 3. The two lines before the value are the command tags of ATTACH and SET.
  EXPECT_EQ(next.output, "ATTACH DATABASE\nSET\n1\n");
}

TEST_F(GrpcService, ConnectionFailures) {
  struct Case {
    std::string url;
    ClientErrorKind kind;
    // Just the start of the message is compared, since the details after it depend on the cause.
    std::string prefix;
  };
  const Case cases[] = {
      {"http://", ClientErrorKind::Config, "Invalid gRPC endpoint: invalid URI"},
      {"http://127.0.0.1:bad", ClientErrorKind::Config, "Invalid gRPC endpoint: invalid URI"},
      {"http://127.0.0.1:" + std::to_string(free_port()), ClientErrorKind::Connection,
       "Failed to connect to gRPC endpoint: transport error (details: "},
      // TLS towards a clear-text endpoint fails in the handshake.
      {"https://127.0.0.1:" + std::to_string(grpc_port_), ClientErrorKind::Connection,
       "Failed to connect to gRPC endpoint: transport error (details: "},
  };
  for (const auto& c : cases) {
    // The errors must already come from connect, before a query is sent.
    auto client = g::GrpcClient::connect(g::GrpcConfig::from_endpoint(c.url));
    ASSERT_FALSE(client) << c.url;
    EXPECT_EQ(client.error().kind, c.kind) << c.url;
    EXPECT_TRUE(client.error().message.starts_with(c.prefix)) << client.error().message;
  }
}

// Every local user can reach the gRPC port, and a call reads files with the
// engine's rights: a caller of another user is refused, the engine's own
// user is served.
TEST_F(GrpcService, OtherUsersAreRefused) {
  auto own = connect(g::GrpcConfig::from_endpoint(url()));
  EXPECT_FALSE(run(own, "SELECT 1"));
  // The check for the own user has run by now, so a skip leaves out just the foreign half. runuser
  // needs root and an existing "nobody".
  if (::geteuid() != 0 || ::getpwnam("nobody") == nullptr) {
    GTEST_SKIP() << "acting as another user needs root";
  }
  // Resolved here because /proc/self inside the child command would name another program.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto child =
      run_command("ORVAND_TEST_GRPC_FOREIGN_URL=" + url() + " runuser -u nobody -- " + self +
                  " --gtest_filter=GrpcForeignPeer.CallIsRefused");
  EXPECT_EQ(child.code, 0) << child.output;
  // Exit code 0 is not enough: a skipped test or a filter that matches nothing also exits with 0,
  // but then the count of passed tests is 0.
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
  // The engine still serves its own user afterwards.
  EXPECT_FALSE(run(own, "SELECT 2"));
}

// The other user's side of OtherUsersAreRefused, run by it in a child process.
TEST(GrpcForeignPeer, CallIsRefused) {
  const char* url = std::getenv("ORVAND_TEST_GRPC_FOREIGN_URL");
  // In an ordinary run of the test binary the variable is unset and there is no foreign user to
  // act as.
  if (url == nullptr) GTEST_SKIP() << "run by GrpcService.OtherUsersAreRefused";
  auto client = g::GrpcClient::connect(g::GrpcConfig::from_endpoint(url));
  // Connecting must succeed for the other user too; the refusal is expected from the call itself.
  ASSERT_TRUE(client) << client.error().display();
  auto stream = client->execute_query("SELECT content FROM read_text('/etc/hostname')");
  // Stays empty if the call is served. The refusal may come at the start or with the first chunk,
  // so one read is enough to decide.
  std::optional<orvandb::core::ClientError> failure;
  if (!stream) {
    failure = stream.error();
  } else {
    auto chunk = stream->next_chunk();
    if (!chunk) failure = chunk.error();
  }
  ASSERT_TRUE(failure) << "the call of another user was served";
  EXPECT_NE(failure->display().find("serves only the operating-system user"), std::string::npos)
      << failure->display();
}

}  // namespace
