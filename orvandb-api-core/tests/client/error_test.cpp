// Display texts and SQLSTATEs of the two error levels: the texts people and
// logs read must stay as they are, and callers decide by kind and SQLSTATE.

#include <gtest/gtest.h>

#include "orvandb/core/client/error.hpp"

namespace orvandb::core {
namespace {

// Sets the kind and the message only; unlike ClientError::server, it leaves the SQLSTATE field
// empty.
ClientError server_kind(std::string message) {
  return ClientError::make(ClientErrorKind::Server, std::move(message));
}

TEST(ClientErrorDisplay, DetailOnlyWhenNotContainedAndSourceAlways) {
  ClientError e = ClientError::make(ClientErrorKind::Protocol, "bad thing: extra");
  // The message already contains this text, so it is not shown twice; "more" below is not
  // contained and is appended. An empty detail adds nothing.
  e.detail = "extra";
  EXPECT_EQ(e.display(), "bad thing: extra");
  e.detail = "more";
  EXPECT_EQ(e.display(), "bad thing: extra: more");
  e.detail = "";
  EXPECT_EQ(e.display(), "bad thing: extra");
  // The source is appended without the check made for the detail, so an I/O error, whose message
  // is its source's text, shows that text twice.
  ClientError io = ClientError::from_io(IoError::from_errno(ECONNRESET));
  // Built from the message itself, because the wording for an errno depends on the platform.
  std::string doubled = io.message;
  doubled.append(": ").append(io.message);
  EXPECT_EQ(io.display(), doubled);
}

// A status without a SQLSTATE field has none, whatever its text quotes: a
// table called "users" in parentheses is no state.
TEST(ClientErrorSqlstate, OnlyFromTheField) {
  for (const char* message : {"ERROR: x (42P01)", "could not read table (users)", "no group"}) {
    SCOPED_TRACE(message);
    EXPECT_FALSE(server_kind(message).sqlstate_code());
    EXPECT_FALSE(Error::from_client_error(server_kind(message)).sqlstate());
  }
  // The field counts whatever the kind is: here an Io error carries a state.
  ClientError with_field = ClientError::make(ClientErrorKind::Io, "x");
  with_field.sqlstate = "57014";
  EXPECT_EQ(with_field.sqlstate_code(), std::optional<std::string>("57014"));
  EXPECT_EQ(ClientError::server("ERROR", "gone", "42P01").sqlstate_code(),
            std::optional<std::string>("42P01"));
}

TEST(ErrorFromClientError, KeepsTheRawServerMessage) {
  ClientError s = ClientError::server("ERROR", "relation does not exist", "42P01");
  s.detail.emplace("d");
  s.hint.emplace("h");
  Error e = Error::from_client_error(s);
  ASSERT_TRUE(e.get_if<Error::Server>());
  // The message keeps the severity and the state in its text. Display then puts its own prefix
  // with the state in front, so 42P01 appears twice there, and adds detail and hint on lines of
  // their own.
  EXPECT_EQ(e.get_if<Error::Server>()->message, "ERROR: relation does not exist (42P01)");
  EXPECT_EQ(e.display(),
            "server error (42P01): ERROR: relation does not exist (42P01)\nDETAIL: d\nHINT: h");
  EXPECT_EQ(e.sqlstate(), std::optional<std::string>("42P01"));
}

TEST(ErrorFromClientError, CasesAndTemplates) {
  struct Case {
    ClientError in;
    std::string shown;
  };
  // A one-letter text makes the doubling visible: message and source are both "T", hence "T: T"
  // below.
  ClientError io = ClientError::from_io(IoError{std::make_error_code(std::errc::io_error), "T"});
  // Each row pairs a client error with its display after conversion: a prefix chosen by kind, then
  // the text. I/O and desynchronized errors share the prefix "connection error", while a closed
  // connection has its own.
  const Case cases[] = {
      {io, "connection error: T: T"},
      {ClientError::connection_closed(), "connection closed: connection closed"},
      {ClientError::desynchronized_error(),
       "connection error: connection is desynchronized from the server and cannot be reused; "
       "discard it and open a new one"},
      {ClientError::make(ClientErrorKind::Authentication, "a"), "authentication failed: a"},
      {ClientError::protocol("p"), "protocol error: p"},
      {ClientError::make(ClientErrorKind::Config, "c"), "configuration error: c"},
      {ClientError::make(ClientErrorKind::Timeout, "t"), "operation timed out: t"},
      {ClientError::make(ClientErrorKind::Cancelled, "x"), "operation cancelled: x"},
      {ClientError::make(ClientErrorKind::Conversion, "v"), "conversion error: v"},
      {ClientError::make(ClientErrorKind::FeatureNotSupported, "f"), "feature not supported: f"},
      {ClientError::make(ClientErrorKind::Internal, "i"), "internal error: i"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(Error::from_client_error(c.in).display(), c.shown);
  }
  // The converted error carries no separate source, although the display above still shows the
  // source's text.
  EXPECT_FALSE(Error::from_client_error(io).get_if<Error::Connection>()->source);
}

// Three things must hold together: the Server case, the state 0A000 and the exact text. Each
// refusal below breaks one of them.
TEST(ErrorPlanChanged, OnlyTheServersRefusalOfAChangedPlan) {
  // Builds the error directly, so its message is the bare text without severity and state.
  const auto server = [](std::optional<std::string> state, std::string message) {
    return Error{Error::Server{std::move(state), std::move(message), std::nullopt, std::nullopt}};
  };
  EXPECT_TRUE(server("0A000", "cached plan must not change result type").is_plan_changed());
  // Conversion wraps the text as "ERROR: ... (0A000)", and the check has to recognise it in that
  // form too.
  EXPECT_TRUE(Error::from_client_error(
                  ClientError::server("ERROR", "cached plan must not change result type", "0A000"))
                  .is_plan_changed());
  // One added character is enough to refuse, so the text is compared whole and not searched for.
  EXPECT_FALSE(
      Error::from_client_error(
          ClientError::server("ERROR", "cached plan must not change result type!", "0A000"))
          .is_plan_changed());
  EXPECT_FALSE(server("0A000", "COPY TO STDOUT is not supported").is_plan_changed());
  EXPECT_FALSE(server("XX000", "cached plan must not change result type").is_plan_changed());
  EXPECT_FALSE(server(std::nullopt, "cached plan must not change result type").is_plan_changed());
  // Text and state both fit, but the case is Closed and not Server.
  const Error closed = Error::Closed{"cached plan must not change result type", "0A000"};
  EXPECT_FALSE(closed.is_plan_changed());
}

TEST(ErrorDisplay, LibraryCases) {
  EXPECT_EQ(Error(Error::Column{"a", ColumnErrorKind{ColumnErrorKind::Null{}}}).display(),
            "column a: unexpected NULL");
  // The expected type comes first, then the one received.
  EXPECT_EQ(Error(Error::Column{"a", ColumnErrorKind{ColumnErrorKind::TypeMismatch{"INT", "TEXT"}}})
                .display(),
            "column a: type mismatch: expected INT, got TEXT");
  // The first number is the index asked for, the second the count of columns; swapping them would
  // still compile.
  EXPECT_EQ(Error(Error::ColumnIndexOutOfBounds{3, 2}).display(),
            "column index 3 out of bounds (row has 2 columns)");
  EXPECT_EQ(Error(Error::Closed{"m", "08006"}).display(), "connection closed (08006): m");
  // debug() names the case and quotes its text, where display() gives a sentence.
  EXPECT_EQ(Error::config("x").debug(), "Config(\"x\")");
}

TEST(UnsupportedSasl, QuotesTheOfferedNames) {
  EXPECT_EQ(ClientError::unsupported_sasl({"SCRAM-SHA-256-PLUS"}).message,
            "server offered unsupported SASL mechanisms: [\"SCRAM-SHA-256-PLUS\"]");
  EXPECT_EQ(ClientError::unsupported_sasl({}).message,
            "server offered unsupported SASL mechanisms: []");
  // A quote inside a name is escaped, so the list stays unambiguous: a"b is shown as "a\"b". An
  // empty list shows as bare brackets.
  EXPECT_EQ(ClientError::unsupported_sasl({"a\"b", "c"}).message,
            "server offered unsupported SASL mechanisms: [\"a\\\"b\", \"c\"]");
}

}  // namespace
}  // namespace orvandb::core
