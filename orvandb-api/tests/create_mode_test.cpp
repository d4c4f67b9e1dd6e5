// Which statements opening a connection sends, in which order, and how their
// failures are judged, against a peer that records every statement.

#include <gtest/gtest.h>

#include "orvandb/connection.hpp"
#include "statement_server.hpp"

namespace orvandb {
namespace {

using testing::StatementServer;
using Statements = std::vector<std::string>;

// Builds a policy that fails each statement starting with the prefix and lets the others pass. The
// match is case-sensitive on the raw SQL, so "CREATE" covers both CREATE DATABASE and CREATE
// DATABASE IF NOT EXISTS. The strings are captured by value because the policy outlives this call.
StatementServer::Policy fail_when(std::string prefix, std::string state) {
  return [prefix, state](const std::string& sql) -> std::optional<std::string> {
    if (sql.starts_with(prefix)) return state;
    return std::nullopt;
  };
}

// An empty optional means the statement succeeds; a string would be the SQLSTATE to fail it with.
const StatementServer::Policy kAllOk = [](const std::string&) { return std::nullopt; };

TEST(OpenConnection, CreateAndReplaceSendsFourStatementsInOrder) {
  StatementServer server(kAllOk);
  // The path holds a space and double quotes. Inside a quoted identifier each quote must be
  // doubled, so "q" is sent as ""q"", while the alias is the file name without its extension.
  auto conn = Connection::connect(server.endpoint(), R"(/tmp/my "q"/scratch.orvan)",
                                  CreateMode::CreateAndReplace);
  ASSERT_TRUE(conn) << conn.error().display();
  // The order matters: the drop clears the way for the create, and the search path can name the
  // alias after the attach has introduced it.
  EXPECT_EQ(server.statements(),
            (Statements{R"(DROP DATABASE IF EXISTS "/tmp/my ""q""/scratch.orvan")",
                        R"(CREATE DATABASE "/tmp/my ""q""/scratch.orvan")",
                        R"(ATTACH DATABASE "/tmp/my ""q""/scratch.orvan" AS "scratch")",
                        R"(SET search_path TO "scratch", public)"}));
}

TEST(OpenConnection, CreateAndReplaceIgnoresAFailedDrop) {
  StatementServer server(fail_when("DROP", "XX000"));
  auto conn = Connection::connect(server.endpoint(), "/d/s.orvan", CreateMode::CreateAndReplace);
  ASSERT_TRUE(conn) << conn.error().display();
  // The failed DROP is recorded as well, so four statements show that the other three still
  // followed it.
  EXPECT_EQ(server.statements().size(), 4u);
}

TEST(OpenConnection, CreateIfNotExistsToleratesAlreadyExistsOnly) {
  // These are the states for a duplicate database, object, schema and table, each of which means
  // that something already exists.
  for (const char* state : {"42P04", "42710", "42P06", "42P07"}) {
    SCOPED_TRACE(state);
    // A new server for each state keeps the recorded statements of one round out of the next.
    StatementServer server(fail_when("CREATE", state));
    auto conn = Connection::connect(server.endpoint(), "/d/s.orvan", CreateMode::CreateIfNotExists);
    ASSERT_TRUE(conn) << conn.error().display();
    EXPECT_EQ(server.statements(), (Statements{R"(CREATE DATABASE IF NOT EXISTS "/d/s.orvan")",
                                               R"(ATTACH DATABASE "/d/s.orvan" AS "s")",
                                               R"(SET search_path TO "s", public)"}));
  }
  // 42601 is a syntax error, which says nothing about the database existing, so opening has to
  // stop.
  StatementServer server(fail_when("CREATE", "42601"));
  auto conn = Connection::connect(server.endpoint(), "/d/s.orvan", CreateMode::CreateIfNotExists);
  ASSERT_FALSE(conn);
  // In this mode the server's error is wrapped as an internal one that names the path. The state
  // survives in the message text.
  ASSERT_NE(conn.error().get_if<Error::Internal>(), nullptr);
  EXPECT_TRUE(conn.error().display().starts_with(
      "internal error: Failed to create database '/d/s.orvan': server error (42601)"))
      << conn.error().display();
  EXPECT_EQ(server.statements().size(), 1u);
}

TEST(OpenConnection, CreateFailureIsReturnedUnchanged) {
  // The same state that CreateIfNotExists tolerates is a failure under plain Create, and it stays
  // a server error with its SQLSTATE readable.
  StatementServer server(fail_when("CREATE", "42P04"));
  auto conn = Connection::connect(server.endpoint(), "/d/s.orvan", CreateMode::Create);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().sqlstate(), "42P04");
  EXPECT_NE(conn.error().get_if<Error::Server>(), nullptr);
}

TEST(OpenConnection, DoNotCreateOnlyAttaches) {
  StatementServer server(kAllOk);
  // The backslashes are sent as they are, and the alias sales is still taken from the last part of
  // the path.
  auto conn =
      Connection::connect(server.endpoint(), R"(C:\data\sales.orvan)", CreateMode::DoNotCreate);
  ASSERT_TRUE(conn) << conn.error().display();
  EXPECT_EQ(server.statements(), (Statements{R"(ATTACH DATABASE "C:\data\sales.orvan" AS "sales")",
                                             R"(SET search_path TO "sales", public)"}));
}

TEST(OpenConnection, FailedAttachSendsNoSearchPath) {
  StatementServer server(fail_when("ATTACH", "58030"));
  auto conn = Connection::connect(server.endpoint(), "/d/s.orvan", CreateMode::DoNotCreate);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().sqlstate(), "58030");
  // Just the ATTACH was sent. A search path naming an alias that was not attached would have no
  // meaning.
  EXPECT_EQ(server.statements().size(), 1u);
}

TEST(OpenConnection, NoDatabaseSendsNothing) {
  StatementServer server(kAllOk);
  auto config = blocking_connection::default_config(server.endpoint());
  // The mode asks for a replacement, but without a database path there is nothing for it to act
  // on.
  config.create_mode = CreateMode::CreateAndReplace;
  auto conn = Connection::open(config);
  ASSERT_TRUE(conn) << conn.error().display();
  EXPECT_FALSE(conn->database());
  ASSERT_TRUE(conn->begin_transaction());
  ASSERT_TRUE(conn->commit());
  ASSERT_TRUE(conn->rollback());
  // The list begins with the explicit transaction call, which proves that opening the connection
  // added no statement of its own.
  EXPECT_EQ(server.statements(), (Statements{"BEGIN TRANSACTION", "COMMIT", "ROLLBACK"}));
}

}  // namespace
}  // namespace orvandb
