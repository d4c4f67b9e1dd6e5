// Blocking connections to the engine's gRPC query service: rows equal to the
// same query over the wire protocol in every transfer mode, read-only
// refusals that send nothing, errors of the engine, and connection failures.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <variant>

#include <fmt/format.h>

#include "orvandb/connection.hpp"
#include "orvandb/core/grpc/tls.hpp"
#include "orvandb/process.hpp"
#include "temp_dir.hpp"
#include "test_support/ports.hpp"

namespace orvandb {
namespace {

constexpr std::string_view kCreateRefused =
    "gRPC transport is read-only. Use CreateMode::DoNotCreate for gRPC connections.";
constexpr std::string_view kReadOnly =
    "gRPC transport is read-only. Write operations (INSERT, UPDATE, DELETE, DDL) are not yet "
    "supported over gRPC. Use a TCP connection for write operations.";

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
    ASSERT_TRUE(engine_->grpc_endpoint());
  }
  static void TearDownTestSuite() { engine_.reset(); }

  static std::string url() { return "http://" + *engine_->grpc_endpoint(); }

  // How many gRPC queries the engine has been asked to run so far.
  static int calls_seen() {
    std::ifstream in(*engine_->log_dir() / "orvand.log");
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    int n = 0;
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
    std::size_t chunks = 0;
  };
  static std::string show(const core::types::Value& v) {
    return std::visit(
        [](const auto& x) -> std::string {
          using T = std::decay_t<decltype(x)>;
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
            return x.to_string();
          }
        },
        v);
  }
  static Rows rows_of(Connection& c, std::string_view sql) {
    Rows out;
    auto results = c.execute_query(sql);
    EXPECT_TRUE(results) << results.error().display();
    if (!results) return out;
    while (true) {
      auto chunk = results->next_chunk();
      EXPECT_TRUE(chunk) << chunk.error().display();
      if (!chunk || !*chunk) break;
      ++out.chunks;
      for (const Row& row : **chunk) {
        std::vector<std::string> cells;
        for (std::size_t i = 0; i < row.columns()->size(); ++i) cells.push_back(show(row.value(i)));
        out.cells.push_back(std::move(cells));
      }
    }
    if (auto schema = results->schema()) {
      for (const auto& column : *schema) out.names.push_back(column.name);
    }
    return out;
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
    config.transfer_mode = mode;
    auto c = Connection::open(config);
    EXPECT_TRUE(c) << c.error().display();
    return std::move(*c);
  }

  inline static std::unique_ptr<OrvanProcess> engine_;
};

constexpr core::grpc::TransferMode kModes[] = {core::grpc::TransferMode::Sync,
                                               core::grpc::TransferMode::Async,
                                               core::grpc::TransferMode::Adaptive};

TEST_F(GrpcConnection, EveryTypeAndNullReadsAsOverTheWire) {
  testing::TempDir dir;
  const auto db = dir.path() / "types.orvan";
  {
    auto w = wire(db, CreateMode::Create);
    ASSERT_TRUE(w.execute_command(
        "CREATE TABLE t (b BOOLEAN, s SMALLINT, i INTEGER, n BIGINT, r REAL, d DOUBLE, "
        "m DECIMAL(18, 3), w DECIMAL(38, 4), v VARCHAR, dt DATE, ts TIMESTAMP, tz TIMESTAMPTZ)"));
    ASSERT_TRUE(w.execute_command(
        "INSERT INTO t VALUES (true, -7, 123456, -9000000000, 1.5, -2.25, 12345.678, "
        "-123456789012345678901234.5678, 'naïve text', DATE '1969-07-20', "
        "TIMESTAMP '2024-02-29 12:34:56.789', TIMESTAMPTZ '1999-12-31 23:59:59+00'), "
        "(NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
        "(false, 0, 0, 0, 0, 0, 0, 0, '', DATE '2000-01-01', TIMESTAMP '2000-01-01', "
        "TIMESTAMPTZ '2000-01-01 00:00:00+00')"));
  }
  auto w = wire(db, CreateMode::DoNotCreate);
  const Rows expected = rows_of(w, "SELECT * FROM t ORDER BY n NULLS LAST");
  ASSERT_EQ(expected.cells.size(), 3u);
  EXPECT_EQ(expected.cells[1][0], "false");
  for (auto mode : kModes) {
    auto g = grpc(db, mode);
    const Rows got = rows_of(g, "SELECT * FROM t ORDER BY n NULLS LAST");
    EXPECT_EQ(got.cells, expected.cells) << core::grpc::to_string(mode);
    EXPECT_EQ(got.names, expected.names);
  }
}

TEST_F(GrpcConnection, ThreeChunksInEveryModeEqualTheWireRows) {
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
    ASSERT_EQ(got.cells.size(), expected.cells.size()) << core::grpc::to_string(mode);
    EXPECT_TRUE(got.cells == expected.cells) << core::grpc::to_string(mode);
    EXPECT_GT(got.chunks, 3u);
  }
}

TEST_F(GrpcConnection, EmptyResultKeepsItsColumns) {
  for (auto mode : kModes) {
    auto g = grpc(std::nullopt, mode);
    auto results = g.execute_query("SELECT 1::BIGINT AS a, 'x' AS b WHERE false");
    ASSERT_TRUE(results) << results.error().display();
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
      rows += (*chunk)->size();
    }
    EXPECT_EQ(rows, 0u);
    auto none = g.fetch_one("SELECT 1 WHERE false");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "conversion error: Query returned no rows");
  }
}

TEST_F(GrpcConnection, ScalarsAndStrings) {
  auto g = grpc(std::nullopt, core::grpc::TransferMode::Sync);
  EXPECT_EQ(g.fetch_scalar("SELECT count(*) FROM range(12345)").value(), 12345);
  EXPECT_EQ(g.fetch_scalar("SELECT NULL::BIGINT").value(), std::nullopt);
  auto row = g.fetch_one("SELECT 'grpc text' AS s, 42::DECIMAL(10, 2) AS d");
  ASSERT_TRUE(row) << row.error().display();
  EXPECT_EQ(result::string_at(*row, 0), "grpc text");
  auto d = result::numeric_at(*row, 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->to_string(), "42.00");
}

TEST_F(GrpcConnection, ErrorAfterRowsReachesNextChunk) {
  auto g = grpc(std::nullopt, core::grpc::TransferMode::Sync);
  auto results = g.execute_query(
      "SELECT CASE WHEN i = 250000 THEN error('stop here') ELSE i END AS v FROM range(300000) "
      "r(i)");
  std::optional<Error> failure;
  if (!results) {
    failure = results.error();
  } else {
    while (true) {
      auto chunk = results->next_chunk();
      if (!chunk) {
        failure = chunk.error();
        break;
      }
      if (!*chunk) break;
    }
  }
  ASSERT_TRUE(failure) << "the error was lost";
  EXPECT_NE(failure->display().find("stop here"), std::string::npos) << failure->display();
}

TEST_F(GrpcConnection, DroppedResultEndsItsCall) {
  auto g = grpc(std::nullopt, core::grpc::TransferMode::Sync);
  {
    auto results = g.execute_query("SELECT * FROM range(5000000)");
    ASSERT_TRUE(results) << results.error().display();
    auto chunk = results->next_chunk();
    ASSERT_TRUE(chunk && *chunk);
  }
  EXPECT_EQ(g.fetch_scalar("SELECT 7::BIGINT").value(), 7);
}

TEST_F(GrpcConnection, CreateModesOtherThanDoNotCreateAreRefused) {
  testing::TempDir dir;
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
  const int before = calls_seen();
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
  EXPECT_EQ(calls_seen(), before);
  EXPECT_FALSE(c->is_desynchronized());
}

TEST_F(GrpcConnection, EngineErrorsReachTheCaller) {
  auto config = blocking_connection::default_config(url());
  for (auto mode : {core::grpc::TransferMode::Sync, core::grpc::TransferMode::Async,
                    core::grpc::TransferMode::Adaptive}) {
    config.transfer_mode = mode;
    auto c = Connection::open(config);
    ASSERT_TRUE(c) << c.error().display();
    auto r = c->execute_query("SELECT * FROM nope");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sqlstate(), "42P01") << r.error().display();
  }
}

TEST_F(GrpcConnection, UnreachableEndpointFailsAtOnce) {
  test_support::ClosedPort closed;
  auto c = Connection::connect("http://" + closed.address(), {}, CreateMode::DoNotCreate);
  ASSERT_FALSE(c);
  const auto* e = c.error().get_if<Error::Connection>();
  ASSERT_NE(e, nullptr) << c.error().display();
  EXPECT_TRUE(
      e->message.starts_with("Failed to connect to gRPC endpoint: transport error (details: "))
      << e->message;
}

TEST_F(GrpcConnection, HttpsToAPlainTextServiceFailsItsHandshake) {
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
    ~Restore() { core::grpc::set_tls_credentials_maker(nullptr); }
  } restore;
  core::grpc::set_tls_credentials_maker(
      []() -> std::shared_ptr<::grpc::ChannelCredentials> { return nullptr; });
  test_support::ClosedPort closed;
  auto c = Connection::connect("https://" + closed.address(), {}, CreateMode::DoNotCreate);
  ASSERT_FALSE(c);
  const auto* e = c.error().get_if<Error::Config>();
  ASSERT_NE(e, nullptr) << c.error().display();
  EXPECT_EQ(c.error().display(), "configuration error: TLS configuration error: transport error");
  // A plain-text endpoint does not make TLS credentials at all.
  auto plain = Connection::connect(url(), {}, CreateMode::DoNotCreate);
  EXPECT_TRUE(plain) << plain.error().display();
}

}  // namespace
}  // namespace orvandb
