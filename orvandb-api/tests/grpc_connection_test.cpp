// Blocking and asynchronous connections to the engine's gRPC query service:
// rows equal to the same query over the wire protocol in every transfer
// mode, read-only refusals that send nothing, errors of the engine,
// cancelled calls and connection failures.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <variant>

#include <fmt/format.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "async_run.hpp"
#include "orvandb/async_arrow_inserter.hpp"
#include "orvandb/async_connection.hpp"
#include "orvandb/connection.hpp"
#include "orvandb/core/grpc/tls.hpp"
#include "orvandb/process.hpp"
#include "temp_dir.hpp"
#include "test_support/ports.hpp"

namespace orvandb {
namespace {

// Compared as a whole, so a change of wording in the client has to be made here too.
constexpr std::string_view kCreateRefused =
    "gRPC transport is read-only. Use CreateMode::DoNotCreate for gRPC connections.";
// Expected word for word from commands, from the three transaction calls and from the asynchronous
// attach.
constexpr std::string_view kReadOnly =
    "gRPC transport is read-only. Write operations (INSERT, UPDATE, DELETE, DDL) are not yet "
    "supported over gRPC. Use a TCP connection for write operations.";

// One engine process serves the whole suite. Its log grows from test to test, so a test that
// counts calls compares the count with an earlier one instead of with a fixed number. Tests that
// need a database file make it in a temporary directory of their own.
class GrpcConnection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(std::getenv("ORVAND_PATH"), nullptr);
    ServerParameters parameters;
    // Both listeners, so the same query can be read over either; the
    // engine reports only the wire port it picked, so the gRPC one is chosen
    // here.
    parameters.listen_mode = ListenMode::both(test_support::free_port());
    auto started = OrvanProcess::start(std::nullopt, parameters);
    ASSERT_TRUE(started) << started.error().display();
    engine_ = std::make_unique<OrvanProcess>(std::move(*started));
    // url() dereferences this endpoint without a check, so its presence is settled once here.
    ASSERT_TRUE(engine_->grpc_endpoint());
  }
  static void TearDownTestSuite() { engine_.reset(); }

  // The http scheme selects the gRPC transport. The same connect call given a bare host and port
  // opens a wire connection.
  static std::string url() { return "http://" + *engine_->grpc_endpoint(); }

  // How many gRPC queries the engine has been asked to run so far.
  static int calls_seen() {
    // The count is taken from the engine's own log, which is read again from the start on each
    // call. A refusal made inside the client therefore leaves it unchanged. A log that cannot be
    // opened reads as empty and gives 0.
    std::ifstream in(*engine_->log_dir() / "orvand.log");
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    int n = 0;
    // Each search resumes one character after the last hit, so an occurrence is counted once and
    // the loop ends when find runs out.
    for (std::size_t at = all.find("\"grpc-query\""); at != std::string::npos;
         at = all.find("\"grpc-query\"", at + 1)) {
      ++n;
    }
    return n;
  }

  // Every row of `sql`, each cell decoded, and the column names.
  struct Rows {
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> cells;
    // Lets a test prove that a large result came in several pieces, which the joined rows alone
    // would not show.
    std::size_t chunks = 0;
  };
  // Renders a value so that its type shows as well as its content: the integer 7 becomes i7, the
  // double 1.5 becomes d1.5 and text is put in quotes. A transport that returned the right number
  // in the wrong type would then fail the comparison.
  static std::string show(const core::types::Value& v) {
    return std::visit(
        [](const auto& x) -> std::string {
          using T = std::decay_t<decltype(x)>;
          // Without quotes, so a NULL cell differs from a text cell holding the word NULL, which
          // prints as 'NULL'.
          if constexpr (std::is_same_v<T, core::types::Null>) {
            return "NULL";
          } else if constexpr (std::is_same_v<T, bool>) {
            return x ? "true" : "false";
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return fmt::format("i{}", x);
          } else if constexpr (std::is_same_v<T, double>) {
            return fmt::format("d{}", x);
          } else if constexpr (std::is_same_v<T, std::string_view>) {
            return fmt::format("'{}'", x);
          } else {
            // The remaining alternatives print themselves and carry no type mark, so they are
            // compared by their text alone.
            return x.to_string();
          }
        },
        v);
  }
  static void add_chunk(Rows& out, const Chunk& chunk) {
    ++out.chunks;
    for (const Row& row : chunk) {
      std::vector<std::string> cells;
      // Cells are turned into strings that own their text while the chunk is still alive. A text
      // value is a string_view, which does not keep its characters alive.
      for (std::size_t i = 0; i < row.columns()->size(); ++i) cells.push_back(show(row.value(i)));
      out.cells.push_back(std::move(cells));
    }
  }
  static void add_names(Rows& out, const Schema& schema) {
    for (const auto& column : schema) out.names.push_back(column.name);
  }
  // Drains a result through next_chunk. The checks are EXPECT and not ASSERT because a function
  // that returns a value cannot use ASSERT, so each one is followed by its own test and exit.
  static Rows rows_of(Connection& c, std::string_view sql) {
    Rows out;
    auto results = c.execute_query(sql);
    EXPECT_TRUE(results) << results.error().display();
    if (!results) return out;
    while (true) {
      auto chunk = results->next_chunk();
      EXPECT_TRUE(chunk) << chunk.error().display();
      // Two ends meet here: a failed chunk, already reported above, and an empty optional, which
      // means there are no more rows. After a failure the rows read so far are still returned.
      if (!chunk || !*chunk) break;
      add_chunk(out, **chunk);
    }
    // The names come from the result and not from a row, so a query without rows still yields
    // them.
    if (auto schema = results->schema()) add_names(out, *schema);
    return out;
  }
  // The asynchronous twin of rows_of. The SQL is taken by value so that it lives in the coroutine
  // frame across suspensions; the connection is a reference and has to outlive the task.
  static asio::awaitable<Rows> async_rows_of(AsyncConnection& c, std::string sql) {
    Rows out;
    auto results = co_await c.execute_query(sql);
    EXPECT_TRUE(results) << results.error().display();
    if (!results) co_return out;
    while (true) {
      auto chunk = co_await results->next_chunk();
      EXPECT_TRUE(chunk) << chunk.error().display();
      if (!chunk || !*chunk) break;
      add_chunk(out, **chunk);
    }
    if (auto schema = results->schema()) add_names(out, *schema);
    co_return out;
  }
  static Connection wire(const std::filesystem::path& database, CreateMode mode) {
    auto c = Connection::make(*engine_, database, mode);
    EXPECT_TRUE(c) << c.error().display();
    return std::move(*c);
  }
  static Connection grpc(const std::optional<std::filesystem::path>& database,
                         core::grpc::TransferMode mode) {
    auto config = blocking_connection::default_config(url());
    config.database = database;
    // The transfer mode goes in through the configuration, since the connect call that takes an
    // endpoint text has no parameter for it.
    config.transfer_mode = mode;
    auto c = Connection::open(config);
    EXPECT_TRUE(c) << c.error().display();
    return std::move(*c);
  }

  static asio::awaitable<std::optional<AsyncConnection>> async_grpc(core::grpc::TransferMode mode) {
    auto config = core::grpc::GrpcConfig::from_endpoint(url());
    config.transfer_mode = mode;
    auto c = co_await AsyncConnection::connect_grpc(std::move(config));
    EXPECT_TRUE(c) << c.error().display();
    // The empty optional tells the calling coroutine that opening failed, and each caller checks
    // it before using the connection.
    if (!c) co_return std::nullopt;
    co_return std::move(*c);
  }
  // Returns once the engine has been asked to run more than `seen` gRPC
  // queries.
  static asio::awaitable<void> engine_started_query(int seen) {
    // The timer runs on the executor of the current task, so waiting suspends this coroutine and
    // leaves the thread free for the query being watched.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The caller takes its count before starting the query. With seen at 4, the loop goes on until
    // the log shows at least 5.
    while (calls_seen() <= seen) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  inline static std::unique_ptr<OrvanProcess> engine_;
};

using test::run_async;

// Tests loop over these so that each transfer mode has to give the same outcome.
constexpr core::grpc::TransferMode kModes[] = {core::grpc::TransferMode::Sync,
                                               core::grpc::TransferMode::Async,
                                               core::grpc::TransferMode::Adaptive};

TEST_F(GrpcConnection, EveryTypeAndNullReadsAsOverTheWire) {
  testing::TempDir dir;
  const auto db = dir.path() / "types.orvan";
  {
    // The data is written over the wire because gRPC refuses writes. The block closes the writer
    // before the readers open the file.
    auto w = wire(db, CreateMode::Create);
    ASSERT_TRUE(w.execute_command(
        "CREATE TABLE t (b BOOLEAN, s SMALLINT, i INTEGER, n BIGINT, r REAL, d DOUBLE, "
        "m DECIMAL(18, 3), w DECIMAL(38, 4), v VARCHAR, dt DATE, ts TIMESTAMP, tz TIMESTAMPTZ)"));
    // One row of ordinary values, one of NULLs and one of zeros and an empty string. The ordinary
    // row leans on hard cases: negative numbers, a 28-digit decimal too large for 64 bits, a
    // non-ASCII letter and a date before 1970.
    ASSERT_TRUE(w.execute_command(
        "INSERT INTO t VALUES (true, -7, 123456, -9000000000, 1.5, -2.25, 12345.678, "
        "-123456789012345678901234.5678, 'naïve text', DATE '1969-07-20', "
        "TIMESTAMP '2024-02-29 12:34:56.789', TIMESTAMPTZ '1999-12-31 23:59:59+00'), "
        "(NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
        "(false, 0, 0, 0, 0, 0, 0, 0, '', DATE '2000-01-01', TIMESTAMP '2000-01-01', "
        "TIMESTAMPTZ '2000-01-01 00:00:00+00')"));
  }
  auto w = wire(db, CreateMode::DoNotCreate);
  // Without an explicit order the two transports could return rows differently. Sorting by n gives
  // -9000000000, then 0, then NULL.
  const Rows expected = rows_of(w, "SELECT * FROM t ORDER BY n NULLS LAST");
  ASSERT_EQ(expected.cells.size(), 3u);
  // Row 1 is the row of zeros, whose boolean is false. This confirms the reference rows before the
  // others are compared with them.
  EXPECT_EQ(expected.cells[1][0], "false");
  for (auto mode : kModes) {
    auto g = grpc(db, mode);
    const Rows got = rows_of(g, "SELECT * FROM t ORDER BY n NULLS LAST");
    EXPECT_EQ(got.cells, expected.cells) << core::grpc::to_string(mode);
    EXPECT_EQ(got.names, expected.names);
  }
}

TEST_F(GrpcConnection, ThreeChunksInEveryModeEqualTheWireRows) {
  // The rows are computed from range, so no table is needed and the gRPC connections can be opened
  // without a database. ORDER BY fixes the order that the comparison depends on.
  const std::string sql =
      "SELECT i::BIGINT AS n, i * 0.5 AS f, 'row ' || i::VARCHAR AS t FROM range(300000) r(i) "
      "ORDER BY n";
  testing::TempDir dir;
  auto w = wire(dir.path() / "scratch.orvan", CreateMode::Create);
  const Rows expected = rows_of(w, sql);
  ASSERT_EQ(expected.cells.size(), 300000u);
  for (auto mode : kModes) {
    auto g = grpc(std::nullopt, mode);
    const Rows got = rows_of(g, sql);
    EXPECT_EQ(got.names, (std::vector<std::string>{"n", "f", "t"}));
    // A wrong count stops the test here, before the contents are compared.
    ASSERT_EQ(got.cells.size(), expected.cells.size()) << core::grpc::to_string(mode);
    // EXPECT_TRUE on the comparison reports that the rows differ without printing either set.
    EXPECT_TRUE(got.cells == expected.cells) << core::grpc::to_string(mode);
    // At least four chunks must arrive, so the modes are tested on a result that is split up and
    // not on a single block.
    EXPECT_GT(got.chunks, 3u);
  }
}

TEST_F(GrpcConnection, EmptyResultKeepsItsColumns) {
  for (auto mode : kModes) {
    auto g = grpc(std::nullopt, mode);
    auto results = g.execute_query("SELECT 1::BIGINT AS a, 'x' AS b WHERE false");
    ASSERT_TRUE(results) << results.error().display();
    // The schema is read before next_chunk is called, so the columns must be known without any row
    // having arrived.
    const auto schema = results->schema();
    ASSERT_TRUE(schema);
    ASSERT_EQ(schema->size(), 2u) << core::grpc::to_string(mode);
    EXPECT_EQ((*schema)[1].name, "b");
    EXPECT_EQ((*schema)[0].sql_type.kind(), core::types::SqlType::Kind::BigInt);
    std::size_t rows = 0;
    while (true) {
      auto chunk = results->next_chunk();
      ASSERT_TRUE(chunk) << chunk.error().display();
      if (!*chunk) break;
      // Rows are added up instead of chunks, so a chunk with no rows in it would still be
      // accepted.
      rows += (*chunk)->size();
    }
    EXPECT_EQ(rows, 0u);
    auto none = g.fetch_one("SELECT 1 WHERE false");
    ASSERT_FALSE(none);
    // The same text that the wire connection gives when a scalar query finds no row.
    EXPECT_EQ(none.error().display(), "conversion error: Query returned no rows");
  }
}

TEST_F(GrpcConnection, ScalarsAndStrings) {
  auto g = grpc(std::nullopt, core::grpc::TransferMode::Sync);
  EXPECT_EQ(g.fetch_scalar("SELECT count(*) FROM range(12345)").value(), 12345);
  // As over the wire, a NULL cell is a success without a value and not an error.
  EXPECT_EQ(g.fetch_scalar("SELECT NULL::BIGINT").value(), std::nullopt);
  auto row = g.fetch_one("SELECT 'grpc text' AS s, 42::DECIMAL(10, 2) AS d");
  ASSERT_TRUE(row) << row.error().display();
  EXPECT_EQ(result::string_at(*row, 0), "grpc text");
  auto d = result::numeric_at(*row, 1);
  ASSERT_TRUE(d);
  // The scale of DECIMAL(10, 2) has to survive the transfer: 42 prints with two decimals, not as a
  // bare integer.
  EXPECT_EQ(d->to_string(), "42.00");
}

TEST_F(GrpcConnection, ErrorAfterRowsReachesNextChunk) {
  auto g = grpc(std::nullopt, core::grpc::TransferMode::Sync);
  // The error is raised at row 250000 of 300000, so many rows can already have been produced when
  // the query fails.
  auto results = g.execute_query(
      "SELECT CASE WHEN i = 250000 THEN error('stop here') ELSE i END AS v FROM range(300000) "
      "r(i)");
  std::optional<Error> failure;
  // The failure may surface when the query starts or at a later chunk, and either place is
  // accepted. What counts is that it is not mistaken for the end of the rows.
  if (!results) {
    failure = results.error();
  } else {
    while (true) {
      auto chunk = results->next_chunk();
      if (!chunk) {
        failure = chunk.error();
        break;
      }
      // Reaching the end without an error leaves failure empty, which the assertion after the loop
      // reports.
      if (!*chunk) break;
    }
  }
  ASSERT_TRUE(failure) << "the error was lost";
  EXPECT_NE(failure->display().find("stop here"), std::string::npos) << failure->display();
}

TEST_F(GrpcConnection, DroppedResultEndsItsCall) {
  auto g = grpc(std::nullopt, core::grpc::TransferMode::Sync);
  {
    // Far more rows than the one chunk read below, so the result is destroyed at the end of the
    // block while its call is still unfinished.
    auto results = g.execute_query("SELECT * FROM range(5000000)");
    ASSERT_TRUE(results) << results.error().display();
    auto chunk = results->next_chunk();
    ASSERT_TRUE(chunk && *chunk);
  }
  // The same connection must answer at once with the new query's value, unaffected by the
  // abandoned one.
  EXPECT_EQ(g.fetch_scalar("SELECT 7::BIGINT").value(), 7);
}

TEST_F(GrpcConnection, CreateModesOtherThanDoNotCreateAreRefused) {
  testing::TempDir dir;
  // Each mode that could create a file is refused when connecting, before any query is made.
  for (auto mode :
       {CreateMode::Create, CreateMode::CreateIfNotExists, CreateMode::CreateAndReplace}) {
    auto c = Connection::connect(url(), dir.path() / "x.orvan", mode);
    ASSERT_FALSE(c);
    const auto* e = c.error().get_if<Error::FeatureNotSupported>();
    ASSERT_NE(e, nullptr) << c.error().display();
    EXPECT_EQ(e->text, kCreateRefused);
  }
}

TEST_F(GrpcConnection, WritesAndTransactionsAreRefusedWithoutTraffic) {
  testing::TempDir dir;
  auto c = Connection::connect(url(), dir.path() / "x.orvan", CreateMode::DoNotCreate);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->database(), (dir.path() / "x.orvan").string());
  // Taken after connecting, so the comparison at the end covers just the refused calls.
  const int before = calls_seen();
  // ASSERT_NE leaves this lambda and not the test, but it does keep the next line from reading
  // through a null pointer.
  auto expect_refused = [](const Error& error) {
    const auto* e = error.get_if<Error::FeatureNotSupported>();
    ASSERT_NE(e, nullptr) << error.display();
    EXPECT_EQ(e->text, kReadOnly);
  };
  auto command = c->execute_command("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(command);
  expect_refused(command.error());
  auto begin = c->begin_transaction();
  ASSERT_FALSE(begin);
  expect_refused(begin.error());
  auto commit = c->commit();
  ASSERT_FALSE(commit);
  expect_refused(commit.error());
  auto rollback = c->rollback();
  ASSERT_FALSE(rollback);
  expect_refused(rollback.error());
  // An equal count shows that the refusals were made in the client and that the engine ran
  // nothing.
  EXPECT_EQ(calls_seen(), before);
  // Nothing was sent, so no answer is outstanding and the connection stays usable.
  EXPECT_FALSE(c->is_desynchronized());
}

TEST_F(GrpcConnection, EngineErrorsReachTheCaller) {
  auto config = blocking_connection::default_config(url());
  for (auto mode : {core::grpc::TransferMode::Sync, core::grpc::TransferMode::Async,
                    core::grpc::TransferMode::Adaptive}) {
    config.transfer_mode = mode;
    auto c = Connection::open(config);
    ASSERT_TRUE(c) << c.error().display();
    // The error comes from execute_query itself, so a caller does not have to ask for a chunk to
    // learn that the table is missing.
    auto r = c->execute_query("SELECT * FROM nope");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sqlstate(), "42P01") << r.error().display();
  }
}

TEST_F(GrpcConnection, UnreachableEndpointFailsAtOnce) {
  test_support::ClosedPort closed;
  // No query follows: an endpoint that cannot be reached has to be reported by connect.
  auto c = Connection::connect("http://" + closed.address(), {}, CreateMode::DoNotCreate);
  ASSERT_FALSE(c);
  const auto* e = c.error().get_if<Error::Connection>();
  ASSERT_NE(e, nullptr) << c.error().display();
  // Just the prefix is compared, because the details after it come from the transport.
  EXPECT_TRUE(
      e->message.starts_with("Failed to connect to gRPC endpoint: transport error (details: "))
      << e->message;
}

TEST_F(GrpcConnection, HttpsToAPlainTextServiceFailsItsHandshake) {
  // The port is open but speaks plain text, so the TCP connection can be made and the TLS
  // handshake is what fails. The error has the same type and prefix as for a closed port.
  auto c = Connection::connect("https://" + *engine_->grpc_endpoint(), {}, CreateMode::DoNotCreate);
  ASSERT_FALSE(c);
  const auto* e = c.error().get_if<Error::Connection>();
  ASSERT_NE(e, nullptr) << c.error().display();
  EXPECT_TRUE(
      e->message.starts_with("Failed to connect to gRPC endpoint: transport error (details: "))
      << e->message;
}

TEST_F(GrpcConnection, RefusedTlsSetUpIsAConfigurationError) {
  // The framework refuses TLS only on a broken installation, so the refusal
  // is made at the client's own seam where credentials are made.
  struct Restore {
    // The maker is shared by the whole process. The destructor takes the test's version out again
    // even when an ASSERT returns early, so later tests do not inherit it.
    ~Restore() { core::grpc::set_tls_credentials_maker(nullptr); }
  } restore;
  // Null credentials play the part of a refused TLS set-up.
  core::grpc::set_tls_credentials_maker(
      []() -> std::shared_ptr<::grpc::ChannelCredentials> { return nullptr; });
  test_support::ClosedPort closed;
  // The https scheme is what makes the client ask for credentials. The port is closed, so an
  // attempt to connect would give a connection error, and the configuration error below shows that
  // set-up failed first.
  auto c = Connection::connect("https://" + closed.address(), {}, CreateMode::DoNotCreate);
  ASSERT_FALSE(c);
  const auto* e = c.error().get_if<Error::Config>();
  ASSERT_NE(e, nullptr) << c.error().display();
  EXPECT_EQ(c.error().display(), "configuration error: TLS configuration error: transport error");
  // A plain-text endpoint does not make TLS credentials at all.
  auto plain = Connection::connect(url(), {}, CreateMode::DoNotCreate);
  EXPECT_TRUE(plain) << plain.error().display();
}

// The asynchronous connection

TEST_F(GrpcConnection, AsyncThreeChunksInEveryModeEqualTheWireRows) {
  const std::string sql =
      "SELECT i::BIGINT AS n, i * 0.5 AS f, 'row ' || i::VARCHAR AS t FROM range(300000) r(i) "
      "ORDER BY n";
  testing::TempDir dir;
  run_async([&]() -> asio::awaitable<void> {
    // The bare endpoint gives a wire connection, which may create the database and supplies the
    // reference rows.
    auto w = co_await AsyncConnection::connect(*engine_->endpoint(), dir.path() / "scratch.orvan",
                                               CreateMode::Create);
    CO_ASSERT_TRUE(w.has_value());
    const Rows expected = co_await async_rows_of(*w, sql);
    // The CO_ variants are needed inside coroutines, because the plain ASSERT macros use return,
    // which a coroutine does not allow.
    CO_ASSERT_TRUE(expected.cells.size() == 300000u);
    for (auto mode : kModes) {
      SCOPED_TRACE(core::grpc::to_string(mode));
      auto g = co_await async_grpc(mode);
      // The check comes before the dereference below, since async_grpc returns an empty optional
      // when opening fails.
      CO_ASSERT_TRUE(g.has_value());
      const Rows got = co_await async_rows_of(*g, sql);
      EXPECT_EQ(got.names, (std::vector<std::string>{"n", "f", "t"}));
      EXPECT_EQ(got.cells.size(), expected.cells.size());
      EXPECT_TRUE(got.cells == expected.cells);
      EXPECT_GT(got.chunks, 3u);
    }
  });
}

TEST_F(GrpcConnection, AsyncFetchOneAndEmptyResults) {
  run_async([&]() -> asio::awaitable<void> {
    for (auto mode : kModes) {
      SCOPED_TRACE(core::grpc::to_string(mode));
      auto g = co_await async_grpc(mode);
      CO_ASSERT_TRUE(g.has_value());
      auto row = co_await g->fetch_one("SELECT count(*) AS c, 'grpc text' AS s FROM range(12345)");
      CO_ASSERT_TRUE(row.has_value());
      // The i prefix checks that the count arrives as a 64-bit integer as well as its value.
      EXPECT_EQ(show(row->value(0)), "i12345");
      EXPECT_EQ(result::string_at(*row, 1), "grpc text");
      // A result without rows keeps its columns and reads as no rows.
      auto empty = co_await g->execute_query("SELECT 1::BIGINT AS a, 'x' AS b WHERE false");
      CO_ASSERT_TRUE(empty.has_value());
      // The result already knows that it is finished before next_chunk is called. The schema and
      // next_chunk must still work in that state.
      EXPECT_TRUE(empty->finished());
      auto schema = empty->schema();
      CO_ASSERT_TRUE(schema != nullptr);
      CO_ASSERT_TRUE(schema->size() == 2u);
      EXPECT_EQ((*schema)[1].name, "b");
      EXPECT_EQ((*schema)[0].sql_type.kind(), core::types::SqlType::Kind::BigInt);
      std::size_t rows = 0;
      while (true) {
        auto chunk = co_await empty->next_chunk();
        CO_ASSERT_TRUE(chunk.has_value());
        if (!*chunk) break;
        rows += (*chunk)->size();
      }
      EXPECT_EQ(rows, 0u);
      auto none = co_await g->fetch_one("SELECT 1 WHERE false");
      // fetch_one turns the missing row into an error, although the same kind of query through
      // execute_query succeeds.
      CO_ASSERT_TRUE(!none);
      EXPECT_EQ(none.error().display(), "conversion error: Query returned no rows");
    }
  });
}

TEST_F(GrpcConnection, AsyncEngineErrorsReachTheCaller) {
  run_async([&]() -> asio::awaitable<void> {
    for (auto mode : kModes) {
      SCOPED_TRACE(core::grpc::to_string(mode));
      auto g = co_await async_grpc(mode);
      CO_ASSERT_TRUE(g.has_value());
      auto r = co_await g->execute_query("SELECT * FROM nope");
      CO_ASSERT_TRUE(!r);
      EXPECT_EQ(r.error().sqlstate(), "42P01") << r.error().display();
      // fetch_one has to pass on the engine's own error and not replace it with the one for a
      // query without rows.
      auto one = co_await g->fetch_one("SELECT * FROM nope");
      CO_ASSERT_TRUE(!one);
      EXPECT_EQ(one.error().sqlstate(), "42P01") << one.error().display();
      // The connection serves the next query.
      auto next = co_await g->fetch_one("SELECT 7::BIGINT");
      CO_ASSERT_TRUE(next.has_value());
      EXPECT_EQ(show(next->value(0)), "i7");
    }
  });
}

TEST_F(GrpcConnection, AsyncCancelledCallEndsTheStatement) {
  // Runs until cancelled: only the cancel can end it before its deadline.
  const std::string endless = "SELECT count(*) FROM range(100000000000) a, range(1000) b";
  for (auto mode : kModes) {
    SCOPED_TRACE(core::grpc::to_string(mode));
    // Each mode gets its own io_context. The connection is opened on it, so the later steps of the
    // round run on the same one.
    asio::io_context io;
    std::optional<AsyncConnection> g;
    run_async(io, [&]() -> asio::awaitable<void> { g = co_await async_grpc(mode); });
    ASSERT_TRUE(g);
    // Read before the query is spawned, so the watcher waits for this query and is not satisfied
    // by earlier ones in the log.
    const int seen = calls_seen();
    asio::cancellation_signal stop;
    // Stays empty until the task ends, which separates a query that did not finish from one that
    // finished with an error.
    std::optional<Result<AsyncResultSet>> outcome;
    // This queues the task, which starts when the context next runs. Binding the slot to the
    // completion handler is what lets the signal reach the coroutine. The handler ignores an
    // exception, but outcome would then stay empty and fail the check below.
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { outcome.emplace(co_await g->execute_query(endless)); },
        asio::bind_cancellation_slot(stop.slot(), [](std::exception_ptr) {}));
    // The executor stays free while the query runs: this task watches the
    // engine start it, then cancels the waiting one.
    run_async(io, [&]() -> asio::awaitable<void> {
      co_await engine_started_query(seen);
      // A coroutine started by co_spawn reacts to terminal cancellation by default, and not to the
      // milder types.
      stop.emit(asio::cancellation_type::terminal);
    });
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    // Cancelling comes back as an error value of its own type, so the awaiting code needs no
    // exception handler for it.
    EXPECT_TRUE(outcome->error().get_if<Error::Cancelled>()) << outcome->error().display();
    // The engine ended the statement and the connection serves the next query.
    run_async(io, [&]() -> asio::awaitable<void> {
      auto next = co_await g->fetch_one("SELECT 8::BIGINT");
      CO_ASSERT_TRUE(next.has_value());
      EXPECT_EQ(show(next->value(0)), "i8");
    });
  }
}

TEST_F(GrpcConnection, AsyncWritesAreRefusedWithoutTraffic) {
  testing::TempDir dir;
  run_async([&]() -> asio::awaitable<void> {
    // Read before connecting, so the final comparison also shows that connecting ran no query.
    const int before = calls_seen();
    // Any create mode is accepted: nothing is created or attached.
    auto c = co_await AsyncConnection::connect(url(), dir.path() / "x.orvan", CreateMode::Create);
    CO_ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(c->is_grpc());
    // Without a wire connection underneath there is no client to hand out, so callers must expect
    // null here.
    EXPECT_EQ(c->wire_client(), nullptr);
    // The path is kept and reported even though the database was not attached.
    EXPECT_EQ(c->database(), (dir.path() / "x.orvan").string());
    auto expect_refused = [](const Error& error) {
      const auto* e = error.get_if<Error::FeatureNotSupported>();
      ASSERT_NE(e, nullptr) << error.display();
      EXPECT_EQ(e->text, kReadOnly);
    };
    auto command = co_await c->execute_command("INSERT INTO t VALUES (1)");
    CO_ASSERT_TRUE(!command);
    expect_refused(command.error());
    using Step = asio::awaitable<Result<void>> (AsyncConnection::*)();
    // The three calls share one signature, so member pointers let a single loop check them all.
    for (Step step : {&AsyncConnection::begin_transaction, &AsyncConnection::commit,
                      &AsyncConnection::rollback}) {
      auto r = co_await ((*c).*step)();
      CO_ASSERT_TRUE(!r);
      expect_refused(r.error());
    }
    auto attached = co_await c->attach_database(dir.path() / "x.orvan");
    CO_ASSERT_TRUE(!attached);
    expect_refused(attached.error());
    // The table is merely described in memory. The inserter is refused because of the connection
    // it is given, with a message of its own instead of the general read-only one.
    TableDefinition table("t");
    table.add_column("n", SqlType(SqlType::Kind::BigInt), true);
    auto inserter = AsyncArrowInserter::make(*c, table);
    CO_ASSERT_TRUE(!inserter);
    EXPECT_EQ(inserter.error().display(),
              "feature not supported: AsyncArrowInserter requires a TCP connection. gRPC "
              "connections do not support COPY operations.");
    EXPECT_EQ(calls_seen(), before);
    // Create was accepted when connecting, yet it must not have made a file.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.orvan"));
  });
}

TEST_F(GrpcConnection, AsyncUnreachableEndpointFailsAtOnce) {
  test_support::ClosedPort closed;
  run_async([&]() -> asio::awaitable<void> {
    // As with the blocking connection, the failure belongs to connect and not to a first query.
    auto c = co_await AsyncConnection::connect("http://" + closed.address(), {},
                                               CreateMode::DoNotCreate);
    CO_ASSERT_TRUE(!c);
    const auto* e = c.error().get_if<Error::Connection>();
    // Stops the coroutine before the message is read through a null pointer when the error has
    // another type.
    CO_ASSERT_TRUE(e != nullptr);
    EXPECT_TRUE(
        e->message.starts_with("Failed to connect to gRPC endpoint: transport error (details: "))
        << e->message;
  });
}

}  // namespace
}  // namespace orvandb
