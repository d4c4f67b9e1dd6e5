// A failure of the shim's own met inside the engine's work is kept by the
// session whose connection the engine served, the first of a statement, and
// handed out once; an engine callback finds that session by its connection.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

#include "engine/handles.hpp"
#include "shim/namespace/registry.hpp"
#include "shim/namespace/session_namespace.hpp"

namespace orvand::shim {
namespace {

// Tests how a session keeps a failure met inside the engine, and how a callback gets from an
// engine connection back to its session. Each test builds a fresh database, registry, connection
// and session; failures go in through failed_in_engine and come out through take_failed_in_engine,
// unless settle drops them first.
class FailedInEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(duckdb_open(nullptr, &db_), DuckDBSuccess);
    auto reg = Registry::create(db_, {});
    ASSERT_TRUE(reg) << reg.error();
    reg_ = std::move(*reg);
    ASSERT_EQ(duckdb_connect(db_, &conn_), DuckDBSuccess);
    auto ns = reg_->open_session(conn_, 1);
    ASSERT_TRUE(ns) << ns.error();
    ns_ = std::move(*ns);
  }
  // Takes things down in reverse order of SetUp: the session goes before the connection it was
  // opened on, and the database closes last.
  void TearDown() override {
    ns_.reset();
    duckdb_disconnect(&conn_);
    reg_.reset();
    duckdb_close(&db_);
  }
  engine::ClientContextOwner context() const {
    engine::ClientContextOwner ctx;
    duckdb_connection_get_client_context(conn_, ctx.out());
    return ctx;
  }

  duckdb_database db_ = nullptr;
  duckdb_connection conn_ = nullptr;
  std::unique_ptr<Registry> reg_;
  std::unique_ptr<SessionNamespace> ns_;
};

TEST_F(FailedInEngine, TheFirstFailureIsKeptAndTakenOnce) {
  EXPECT_FALSE(ns_->take_failed_in_engine());
  ns_->failed_in_engine(engine::Refuse{"54000", "a statement can read at most 4096 files"});
  // Must be ignored, since a failure is already held; the 54000 check below would fail if the
  // later one replaced it.
  ns_->failed_in_engine(engine::Failed{DUCKDB_ERROR_IO, "later"});
  auto taken = ns_->take_failed_in_engine();
  ASSERT_TRUE(taken);
  const auto* refused = std::get_if<engine::Refuse>(&*taken);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->sqlstate, "54000");
  // Taking the failure emptied the slot.
  EXPECT_FALSE(ns_->take_failed_in_engine());
}

TEST_F(FailedInEngine, AnswerBeforeTheNextStatementForgetsIt) {
  ns_->failed_in_engine(engine::Failed{DUCKDB_ERROR_CATALOG, "gone"});
  ns_->settle();
  EXPECT_FALSE(ns_->take_failed_in_engine());
}

TEST_F(FailedInEngine, ACallbackFindsTheSessionByItsConnection) {
  auto ctx = context();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(SessionNamespace::of_engine_connection(ctx.get()), ns_.get());
  engine::ConnectionOwner other;
  ASSERT_EQ(duckdb_connect(db_, other.out()), DuckDBSuccess);
  engine::ClientContextOwner other_ctx;
  duckdb_connection_get_client_context(other.get(), other_ctx.out());
  // A connection to the same database that opened no session finds none.
  EXPECT_EQ(SessionNamespace::of_engine_connection(other_ctx.get()), nullptr);
  // Ending the session must also end the lookup, or a callback could reach a destroyed object.
  ns_.reset();
  EXPECT_EQ(SessionNamespace::of_engine_connection(ctx.get()), nullptr);
}

}  // namespace
}  // namespace orvand::shim
