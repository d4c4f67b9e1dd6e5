// Failures the wire client really makes against a PostgreSQL 15 server, and
// the answers the classifier gives them: by kind and SQLSTATE, so a
// statement's words never pass for a lost connection.

#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "errors/engine_error_classifier.hpp"
#include "errors/engine_error_kind.hpp"
#include "errors/mcp_error.hpp"
#include "orvandb/core/client/client.hpp"
#include "orvandb/core/client/error.hpp"
#include "postgres_suite.hpp"
#include "test_postgres.hpp"
#include "test_support/ports.hpp"

namespace {

using orvandb::core::Client;
using orvandb::core::Error;
using orvandb::test::AuthMethod;
using rurezor::errors::EngineErrorKind;
using rurezor::errors::ErrorCode;
using rurezor::errors::McpError;
namespace errors = rurezor::errors;

class ClassifiedAgainstPostgres : public orvandb::test::PostgresSuite<ClassifiedAgainstPostgres> {
 protected:
  // The run's private temporary folder is closed to the `postgres` user the
  // server runs as, so its folder goes in the shared one, removed at the end.
  static void SetUpTestSuite() {
    const char* run_tmpdir = std::getenv("TMPDIR");
    const std::optional<std::string> saved =
        run_tmpdir ? std::optional<std::string>(run_tmpdir) : std::nullopt;
    ::unsetenv("TMPDIR");
    PostgresSuite::SetUpTestSuite();
    if (saved) ::setenv("TMPDIR", saved->c_str(), 1);
  }

  static Client connect() {
    auto client = Client::connect_tcp(pg_->config(AuthMethod::Trust));
    EXPECT_TRUE(client) << client.error().display();
    return std::move(*client);
  }

  // The statement's failure as the engine code meets it.
  static McpError refused(Client& client, const char* sql) {
    auto r = client.simple_query(sql);
    EXPECT_FALSE(r) << sql;
    if (r) return McpError::make(ErrorCode::InternalError, "the statement succeeded");
    return errors::classify_engine_error(Error::from_client_error(std::move(r).error()));
  }
};

struct StatementCase {
  const char* name;
  const char* sql;
  ErrorCode code;
  const char* sqlstate;
  std::optional<std::string_view> suggestion;  // absent: the code's default
};

const StatementCase kStatements[] = {
    {"missing table", "SELECT * FROM rz_missing_table", ErrorCode::SqlError, "42P01", {}},
    {"integer overflow", "SELECT 2147483647::int + 1", ErrorCode::SchemaMismatch, "22003",
     errors::kWideningSuggestion},
    {"a word in an integer", "SELECT 'x'::int", ErrorCode::SchemaMismatch, "22P02",
     errors::kTextOverrideSuggestion},
    {"decimals in an integer", "SELECT '2.5'::int", ErrorCode::SchemaMismatch, "22P02",
     errors::kDecimalsInIntegerSuggestion},
    {"a raised error quoting phrases",
     "DO $$ BEGIN RAISE EXCEPTION 'connection closed: broken pipe, file is locked'; END $$",
     ErrorCode::SqlError,
     "P0001",
     {}},
    {"a missing table named after a phrase",
     "SELECT * FROM \"connection reset\"",
     ErrorCode::SqlError,
     "42P01",
     {}},
};

TEST_F(ClassifiedAgainstPostgres, StatementErrorsLeaveTheConnectionWorking) {
  Client client = connect();
  for (const auto& c : kStatements) {
    SCOPED_TRACE(c.name);
    const McpError e = refused(client, c.sql);
    EXPECT_EQ(e.code, c.code) << e.message;
    EXPECT_EQ(e.sqlstate, c.sqlstate);
    EXPECT_EQ(e.engine_kind, EngineErrorKind::Server);
    EXPECT_EQ(e.suggestion, c.suggestion ? std::optional(std::string(*c.suggestion))
                                         : errors::default_suggestion(c.code));
    EXPECT_FALSE(errors::is_lost_connection(e));
    EXPECT_TRUE(client.simple_query("SELECT 1")) << "the connection still works";
  }
}

// The server ends the session: what the next statement gets, and every one
// after it, is a lost connection.
TEST_F(ClassifiedAgainstPostgres, TerminatedSessionIsLost) {
  Client client = connect();
  ASSERT_TRUE(client.simple_query("SET application_name = 'rz_classified_victim'"));
  ASSERT_TRUE(
      pg_->psql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = "
                "'rz_classified_victim'"));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const McpError e = refused(client, "SELECT 1");
    EXPECT_EQ(e.code, ErrorCode::ConnectionLost) << e.message;
    EXPECT_TRUE(errors::is_lost_connection(e)) << e.message;
  }
}

TEST_F(ClassifiedAgainstPostgres, NothingListeningIsLost) {
  test_support::ClosedPort closed;
  auto config = pg_->config(AuthMethod::Trust);
  config.port = closed.port();
  auto client = Client::connect_tcp(config);
  ASSERT_FALSE(client);
  const McpError e =
      errors::classify_engine_error(Error::from_client_error(std::move(client).error()));
  EXPECT_EQ(e.code, ErrorCode::ConnectionLost) << e.message;
  EXPECT_EQ(e.engine_kind, EngineErrorKind::Connection);
  EXPECT_TRUE(errors::is_lost_connection(e));
}

// A server that answered and refused the login is there: a new connection
// would be refused the same way.
TEST_F(ClassifiedAgainstPostgres, RefusedLoginIsNotLost) {
  auto config = pg_->config(AuthMethod::Password);
  config.password = "not the password";
  auto client = Client::connect_tcp(config);
  ASSERT_FALSE(client);
  const McpError e =
      errors::classify_engine_error(Error::from_client_error(std::move(client).error()));
  EXPECT_EQ(e.sqlstate, "28P01") << e.message;
  EXPECT_FALSE(errors::is_lost_connection(e)) << e.message;
}

}  // namespace
