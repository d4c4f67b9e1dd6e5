// Blocking connections to the engine's gRPC query service: read-only
// refusals that send nothing, errors of the engine, and connection failures.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "orvandb/connection.hpp"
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
    parameters.listen_mode = ListenMode::grpc(0);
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

  inline static std::unique_ptr<OrvanProcess> engine_;
};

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

}  // namespace
}  // namespace orvandb
