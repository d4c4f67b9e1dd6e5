// A session setting is sent again whenever anything since may have undone
// it, and only then: against a peer that records every statement, and
// against the engine stand-in, where a stale setting would read the wrong
// database.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.hpp"
#include "orvandb/connection.hpp"
#include "orvandb/names.hpp"
#include "statement_server.hpp"

namespace orvandb {
namespace {

using core::types::Value;
using testing::AgainstEngine;
using testing::StatementServer;
using testing::TempDir;
using Statements = std::vector<std::string>;

constexpr const char* kHome = R"(SET search_path TO "a", public)";
constexpr const char* kOther = R"(SET search_path TO "b", public)";

Connection open_on(const StatementServer& server) {
  auto conn = Connection::open(blocking_connection::default_config(server.endpoint()));
  EXPECT_TRUE(conn) << conn.error().display();
  return std::move(*conn);
}

TEST(ApplySetting, SentOnceUntilAnotherStatementGoesOut) {
  StatementServer server([](const std::string&) { return std::nullopt; });
  auto conn = open_on(server);
  ASSERT_TRUE(conn.apply_setting(kHome));
  ASSERT_TRUE(conn.apply_setting(kHome));
  EXPECT_EQ(server.statements(), (Statements{kHome}));
  EXPECT_TRUE(conn.setting_in_force(kHome));
  // A statement of someone else's (an `execute` call's own SET, say).
  ASSERT_TRUE(conn.execute_command(kOther));
  EXPECT_FALSE(conn.setting_in_force(kHome));
  ASSERT_TRUE(conn.apply_setting(kHome));
  // Another setting replaces the one in force.
  ASSERT_TRUE(conn.apply_setting(kOther));
  EXPECT_FALSE(conn.setting_in_force(kHome));
  ASSERT_TRUE(conn.apply_setting(kHome));
  EXPECT_EQ(server.statements(), (Statements{kHome, kOther, kHome, kOther, kHome}));
  // Whoever holds the wire client may send anything.
  (void)conn.wire_client();
  EXPECT_FALSE(conn.setting_in_force(kHome));
}

TEST(ApplySetting, ReadOnlyModeGoesOutWithTheNextStatementWhenItChanges) {
  constexpr const char* kOn = "SET default_transaction_read_only = on";
  constexpr const char* kOff = "SET default_transaction_read_only = off";
  StatementServer server([](const std::string&) { return std::nullopt; });
  auto conn = open_on(server);
  ASSERT_TRUE(conn.apply_setting(kHome));
  conn.set_read_only(true);
  conn.set_read_only(false);  // back before anything went out: nothing to send
  ASSERT_TRUE(conn.execute_command("CREATE TABLE t (x INT)"));
  conn.set_read_only(true);
  ASSERT_TRUE(conn.execute_command("CHECKPOINT"));
  ASSERT_TRUE(conn.execute_command("CHECKPOINT"));
  conn.set_read_only(false);
  (void)conn.wire_client();
  EXPECT_EQ(server.statements(),
            (Statements{kHome, "CREATE TABLE t (x INT)", kOn, "CHECKPOINT", "CHECKPOINT", kOff}));
}

TEST(ApplySetting, AFailedSettingIsNotInForce) {
  int calls = 0;
  StatementServer server([&](const std::string&) -> std::optional<std::string> {
    if (++calls == 1) return "3F000";
    return std::nullopt;
  });
  auto conn = open_on(server);
  EXPECT_FALSE(conn.apply_setting(kHome));
  EXPECT_FALSE(conn.setting_in_force(kHome));
  ASSERT_TRUE(conn.apply_setting(kHome));
  EXPECT_EQ(server.statements(), (Statements{kHome, kHome}));
}

TEST(ApplySetting, AClosedConnectionIsToldAtOnce) {
  StatementServer server([](const std::string&) { return std::nullopt; });
  auto conn = open_on(server);
  ASSERT_TRUE(conn.apply_setting(kHome));
  server.hang_up();
  // The close is seen before anything is skipped: the setting goes out and
  // its failure names the lost connection.
  for (int i = 0; i < 2000 && conn.setting_in_force(kHome); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(conn.setting_in_force(kHome));
  EXPECT_FALSE(conn.apply_setting(kHome));
}

class ApplySettingOnEngine : public AgainstEngine {
 protected:
  // Two databases, "a" and "b", each holding t(v) with its own name in it.
  void SetUp() override {
    OPEN_SCRATCH(conn, dir_);
    for (const char* name : {"a", "b"}) {
      const std::string path = names::quote_identifier((dir_.path() / name).string() + ".orvan");
      ASSERT_TRUE(conn.execute_command("CREATE DATABASE " + path));
      ASSERT_TRUE(conn.execute_command("ATTACH DATABASE " + path + " AS " + name));
      ASSERT_TRUE(conn.execute_command(std::string("CREATE TABLE ") + name +
                                       ".public.t AS SELECT '" + name + "' AS v"));
    }
    conn_.emplace(std::move(conn));
  }
  std::string read_t() {
    auto row = conn_->fetch_one("SELECT v FROM t");
    if (!row) return "error: " + row.error().display();
    for (const char* name : {"a", "b", "c"}) {
      if (row->value(0) == Value(std::string_view(name))) return name;
    }
    return "another value";
  }
  TempDir dir_;
  std::optional<Connection> conn_;
};

TEST_F(ApplySettingOnEngine, PlainQueriesKeepItAnythingElseUndoesIt) {
  struct Case {
    const char* sql;
    bool query;  // run as a query, else as a command
    bool kept;
  };
  const Case cases[] = {
      {"SELECT 1", true, true},
      {"  select v FROM t;  ", true, true},
      {"WITH x AS (SELECT 1 AS n) SELECT n FROM x", true, true},
      {"VALUES (1)", true, true},
      {"/* note */ SELECT 1", true, false},
      {"SELECT 1; SELECT 2", true, false},
      {"SELECT 'a;b' AS v; -- done", true, true},
      {"SELECT 1 /* ; SET x = 1 */", true, true},
      // Without backslash escapes this text is two statements.
      {R"(SELECT E'\'; SELECT 2; --')", true, false},
      {"SHOW search_path", true, false},
      {"SELECTED", true, false},
      {"SELECT 1", false, false},
      {"CREATE TABLE a.public.u (n INTEGER)", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    ASSERT_TRUE(conn_->apply_setting(kHome));
    if (c.query) {
      if (auto r = conn_->execute_query(c.sql); r) (void)std::move(*r).first_row();
    } else {
      (void)conn_->execute_command(c.sql);
    }
    EXPECT_EQ(conn_->setting_in_force(kHome), c.kept);
  }
}

TEST_F(ApplySettingOnEngine, NeverReadsThroughAStalePath) {
  ASSERT_TRUE(conn_->apply_setting(kHome));
  EXPECT_EQ(read_t(), "a");
  // The path moved by another statement: applied again, "a" is read.
  ASSERT_TRUE(conn_->execute_command(kOther));
  EXPECT_EQ(read_t(), "b");
  ASSERT_TRUE(conn_->apply_setting(kHome));
  EXPECT_EQ(read_t(), "a");
  // "a" detached and another file attached under its name, read-only.
  const std::string c_path = names::quote_identifier((dir_.path() / "c.orvan").string());
  ASSERT_TRUE(conn_->execute_command("CREATE DATABASE " + c_path));
  ASSERT_TRUE(conn_->execute_command("ATTACH DATABASE " + c_path + " AS c"));
  ASSERT_TRUE(conn_->execute_command("CREATE TABLE c.public.t AS SELECT 'c' AS v"));
  ASSERT_TRUE(conn_->execute_command("DETACH DATABASE c"));
  ASSERT_TRUE(conn_->execute_command("DETACH DATABASE a"));
  ASSERT_TRUE(conn_->execute_command("ATTACH DATABASE " + c_path + " AS a (READ_ONLY)"));
  ASSERT_FALSE(conn_->setting_in_force(kHome));
  ASSERT_TRUE(conn_->apply_setting(kHome));
  EXPECT_EQ(read_t(), "c");
  // The table dropped: the query fails, it never finds an old answer.
  ASSERT_TRUE(conn_->execute_command(kOther));
  ASSERT_TRUE(conn_->execute_command("DROP TABLE b.public.t"));
  ASSERT_TRUE(conn_->apply_setting(kOther));
  EXPECT_TRUE(read_t().starts_with("error: ")) << read_t();
  ASSERT_TRUE(conn_->apply_setting(kHome));
  EXPECT_EQ(read_t(), "c");
}

}  // namespace
}  // namespace orvandb
