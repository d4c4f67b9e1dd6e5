/*
 * Checks how an engine failure becomes the McpError a client sees, and which failures count as a
 * lost connection. Most tests walk a table whose rows hold an error built in memory and the
 * expected answer, so no server is needed. The error goes through classify_engine_error, and
 * is_lost_connection or is_missing_table then judges the result. The code must follow from the
 * failure's case and SQLSTATE and not from its words; the text only helps to choose a suggestion
 * for 22P02. The first tests cover McpError itself: its names, JSON and display form.
 */
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "errors/engine_error_classifier.hpp"
#include "errors/engine_error_kind.hpp"
#include "errors/mcp_error.hpp"

namespace {

using rurezor::errors::ErrorCode;
using rurezor::errors::McpError;
namespace errors = rurezor::errors;

// What is expected of one ErrorCode: its two spellings and its default suggestion.
struct CodeCase {
  ErrorCode code;
  // The spelling that to_json() writes under "code".
  const char* json;
  // The spelling that display() puts in brackets before the message.
  const char* camel;
  const char* suggestion;  // nullptr: none
};

// The rows must stand in the enum's own order, starting at value 0, because the test below
// compares each code's number with its row. A code added to the enum needs its row at the same
// position.
const CodeCase kCodes[] = {
    {ErrorCode::OrvandNotFound, "ORVAND_NOT_FOUND", "OrvandNotFound",
     "Set ORVAND_PATH environment variable or ensure orvand is on PATH"},
    {ErrorCode::FileNotFound, "FILE_NOT_FOUND", "FileNotFound",
     "Verify the file path exists and is accessible"},
    {ErrorCode::UnsupportedFormat, "UNSUPPORTED_FORMAT", "UnsupportedFormat",
     "Specify format explicitly: json, csv, parquet, or arrow_ipc"},
    {ErrorCode::SchemaMismatch, "SCHEMA_MISMATCH", "SchemaMismatch",
     "Retry with an explicit schema override"},
    {ErrorCode::SqlError, "SQL_ERROR", "SqlError",
     "Check SQL syntax. Orvan uses the Vindmere SQL dialect (PostgreSQL-compatible)."},
    {ErrorCode::TableNotFound, "TABLE_NOT_FOUND", "TableNotFound",
     "Use the describe tool to list available tables"},
    {ErrorCode::EmptyData, "EMPTY_DATA", "EmptyData", nullptr},
    {ErrorCode::DiskFull, "DISK_FULL", "DiskFull",
     "Check disk space. Use the status tool to see workspace size."},
    {ErrorCode::PermissionDenied, "PERMISSION_DENIED", "PermissionDenied",
     "Check file permissions on the source or target path"},
    {ErrorCode::ReadOnlyViolation, "READ_ONLY_VIOLATION", "ReadOnlyViolation",
     "Server is in read-only mode. Use query_data or query_file for one-shot analysis, or restart "
     "without --read-only."},
    {ErrorCode::ConnectionLost, "CONNECTION_LOST", "ConnectionLost",
     "The orvand connection was lost or fell out of wire-protocol sync. Retry the request — the "
     "server will tear down the engine and reconnect automatically."},
    {ErrorCode::InvalidArgument, "INVALID_ARGUMENT", "InvalidArgument",
     "Check the tool argument shape and allowed values. The message identifies the offending "
     "field."},
    {ErrorCode::ResourceBusy, "RESOURCE_BUSY", "ResourceBusy",
     "The .orvan file is held by another process. Close the other MCP server (or orvand instance) "
     "that owns it, or copy the file first and attach the copy."},
    {ErrorCode::InternalError, "INTERNAL_ERROR", "InternalError", nullptr},
};

TEST(ErrorCode, NamesAndDefaultSuggestions) {
  int position = 0;
  for (const auto& c : kCodes) {
    SCOPED_TRACE(c.json);
    // Pins the numeric values as well as the names: SqlError is in the fifth row, so it must be 4.
    // Reordering the enum fails here even if every name still matches.
    EXPECT_EQ(static_cast<int>(c.code), position++);
    EXPECT_EQ(errors::json_name(c.code), c.json);
    EXPECT_EQ(errors::display_name(c.code), c.camel);
    auto s = errors::default_suggestion(c.code);
    // A null in the table means that the code has no default, which must show as an absent
    // optional and not as an empty text.
    if (c.suggestion) {
      // This has to stop the test on failure, since the next line reads the optional's value.
      ASSERT_TRUE(s);
      EXPECT_EQ(*s, c.suggestion);
    } else {
      EXPECT_FALSE(s);
    }
    // make() gets only a code and a message. For SqlError the display is then "[SqlError] m",
    // while the JSON carries "SQL_ERROR".
    auto e = McpError::make(c.code, "m");
    EXPECT_EQ(e.display(), std::string("[") + c.camel + "] m");
    EXPECT_EQ(e.to_json()["code"], c.json);
  }
}

// Both codes used here have no default suggestion. The key must then be missing from the JSON, not
// present with a null.
TEST(McpError, JsonLeavesOutAbsentSuggestion) {
  EXPECT_EQ(McpError::make(ErrorCode::EmptyData, "nothing").to_json().dump(),
            R"({"code":"EMPTY_DATA","message":"nothing"})");
  // An empty message is still written, unlike an absent suggestion.
  EXPECT_EQ(McpError::make(ErrorCode::InternalError, "").to_json().dump(),
            R"({"code":"INTERNAL_ERROR","message":""})");
}

// InternalError has no default, so the first case adds a suggestion; SqlError has one, so the
// second shows that the given text takes its place and is not joined to it.
TEST(McpError, WithSuggestionReplacesAndComesLast) {
  auto e = McpError::make(ErrorCode::InternalError, "boom").with_suggestion("try again");
  // Comparing the dumped text, not the parsed values, also fixes the order of the keys: code,
  // message, suggestion.
  EXPECT_EQ(e.to_json().dump(),
            R"({"code":"INTERNAL_ERROR","message":"boom","suggestion":"try again"})");
  auto sql = McpError::make(ErrorCode::SqlError, "bad").with_suggestion("other");
  EXPECT_EQ(sql.to_json().dump(), R"({"code":"SQL_ERROR","message":"bad","suggestion":"other"})");
}

TEST(McpError, DisplayNeverShowsSuggestion) {
  // This code has a default suggestion, so there is something that display() could wrongly show.
  auto e = McpError::make(ErrorCode::ReadOnlyViolation, "refused");
  EXPECT_EQ(e.display(), "[ReadOnlyViolation] refused");
  // With an empty message the space after the bracket stays.
  EXPECT_EQ(McpError::make(ErrorCode::SqlError, "").display(), "[SqlError] ");
  // The fmt formatter must give the same text as display(), or logs and messages would differ.
  EXPECT_EQ(fmt::format("{}", e), "[ReadOnlyViolation] refused");
}

// Says which suggestion a row of kClassify expects. Default means whatever default_suggestion
// gives for the row's code, which may be none; the others each stand for one constant of the
// classifier.
enum class Sugg { Default, Widening, TextOverride, Decimals, OneStatement };

using orvandb::core::Error;
using orvandb::core::IoError;

// Builds a server failure without detail or hint. A null state means that the server sent none,
// which is a different case from a state of the wrong length such as "2200".
Error server(const char* state, const char* message) {
  std::optional<std::string> code;
  // Assigned only when present, because a string must not be made from a null pointer.
  if (state) code = state;
  return Error{Error::Server{code, message, std::nullopt, std::nullopt}};
}

// The system error code is the same for every call, so two rows that use it differ in their words
// alone.
Error io(const char* text) {
  return Error{Error::Io{IoError{std::make_error_code(std::errc::io_error), text}}};
}

// One failure and what the classifier must answer. The name is only for the trace of a failed row.
struct ClassifyCase {
  const char* name;
  Error error;
  ErrorCode code;
  // Kept apart from the code because SchemaMismatch alone goes with three different suggestions in
  // the table.
  Sugg suggestion;
};

// A server failure is judged by its SQLSTATE, whatever its words; every
// other failure by its case.
const ClassifyCase kClassify[] = {
    {"exact 22003 beats connection phrase", server("22003", "connection closed while casting"),
     ErrorCode::SchemaMismatch, Sugg::Widening},
    {"exact 22P02", server("22P02", "bad value"), ErrorCode::SchemaMismatch, Sugg::TextOverride},
    {"exact 0A000 whatever it says", server("0A000", "syntax error not found"), ErrorCode::SqlError,
     Sugg::OneStatement},
    {"numeric overflow without state", server(nullptr, "Numeric Overflow in column x"),
     ErrorCode::SqlError, Sugg::Default},
    {"out of range words under another state", server("XX000", "an Avro int is out of range"),
     ErrorCode::SqlError, Sugg::Default},
    {"invalid input syntax without state",
     server(nullptr, "invalid input syntax for type integer: \"x\""), ErrorCode::SqlError,
     Sugg::Default},
    // Decimals in an integer column: a type with decimals keeps the numbers.
    {"decimals in an integer column",
     server("22P02", "invalid input syntax for type integer: \"2.5\" (column \"v\")"),
     ErrorCode::SchemaMismatch, Sugg::Decimals},
    {"decimals in a bigint column",
     server("22P02", "invalid input syntax for type bigint: \"-0.75\""), ErrorCode::SchemaMismatch,
     Sugg::Decimals},
    {"a word in an integer column",
     server("22P02", "invalid input syntax for type integer: \"x.\""), ErrorCode::SchemaMismatch,
     Sugg::TextOverride},
    {"decimals in a date column", server("22P02", "invalid input syntax for type date: \"2.5\""),
     ErrorCode::SchemaMismatch, Sugg::TextOverride},
    {"state of other length is no state", server("2200", "22003 here"), ErrorCode::SqlError,
     Sugg::Default},
    {"22P02 in words under another state", server("XX000", "cast failed 22P02"),
     ErrorCode::SqlError, Sugg::Default},
    {"io connection reset", io("Connection RESET by peer"), ErrorCode::ConnectionLost,
     Sugg::Default},
    {"io other text", io("disk quota"), ErrorCode::ConnectionLost, Sugg::Default},
    {"server end of file is the statement's",
     server("XX000", "unexpected End Of File in input.csv"), ErrorCode::SqlError, Sugg::Default},
    {"server words of a raised message", server("XX000", "connection reset by peer"),
     ErrorCode::SqlError, Sugg::Default},
    {"server connection-class state", server("08006", "terminating"), ErrorCode::ConnectionLost,
     Sugg::Default},
    {"server shutdown state",
     server("57P01", "terminating connection due to administrator command"),
     ErrorCode::ConnectionLost, Sugg::Default},
    {"a protocol fault quoting a phrase", Error{Error::Protocol{"connection desynchronized"}},
     ErrorCode::InternalError, Sugg::Default},
    {"config quoting busy words", Error::config("database is in use"), ErrorCode::InvalidArgument,
     Sugg::Default},
    {"alias taken is a name taken", server("42710", "database \"scratch\" is already attached"),
     ErrorCode::SqlError, Sugg::Default},
    {"file attached under another name",
     server("55006", "Unique file handle conflict: Database \"a\" is already attached"),
     ErrorCode::ResourceBusy, Sugg::Default},
    {"other duplicate object", server("42710", "prepared statement \"s\" already exists"),
     ErrorCode::SqlError, Sugg::Default},
    {"lock not available", server("55P03", "could not lock table \"t\""), ErrorCode::ResourceBusy,
     Sugg::Default},
    {"object in use", server("55006", "cannot drop database \"d\": database is in use"),
     ErrorCode::ResourceBusy, Sugg::Default},
    {"disk full",
     server("53100",
            "could not write to file \"/proc/7/fd/9/.x.partial/x\": No space left on device"),
     ErrorCode::DiskFull, Sugg::Default},
    {"busy words under another state", server("XX000", "file is locked"), ErrorCode::SqlError,
     Sugg::Default},
    {"internal quoting busy words", Error::internal("file is locked"), ErrorCode::InternalError,
     Sugg::Default},
    {"connection variant", Error{Error::Connection{"no route", std::nullopt, std::nullopt}},
     ErrorCode::ConnectionLost, Sugg::Default},
    {"connection variant with state",
     Error{Error::Connection{"no route", std::nullopt, std::string("08001")}},
     ErrorCode::ConnectionLost, Sugg::Default},
    {"connection variant with a data state",
     Error{Error::Connection{"odd", std::nullopt, std::string("22003")}}, ErrorCode::ConnectionLost,
     Sugg::Default},
    {"closed variant", Error{Error::Closed{"admin shutdown", std::string("57P01")}},
     ErrorCode::ConnectionLost, Sugg::Default},
    {"timeout", Error{Error::Timeout{"query"}}, ErrorCode::ConnectionLost, Sugg::Default},
    {"cancelled", Error{Error::Cancelled{"by user", std::string("57014")}},
     ErrorCode::ConnectionLost, Sugg::Default},
    {"config", Error::config("bad port"), ErrorCode::InvalidArgument, Sugg::Default},
    {"not found variant", Error{Error::NotFound{"/tmp/x.csv"}}, ErrorCode::FileNotFound,
     Sugg::Default},
    {"authentication", Error{Error::Authentication{"wrong password"}}, ErrorCode::InternalError,
     Sugg::Default},
    {"conversion", Error{Error::Conversion{"int"}}, ErrorCode::InternalError, Sugg::Default},
    {"name too long", Error{Error::InvalidName{"Name exceeds PostgreSQL identifier limit"}},
     ErrorCode::InvalidArgument, Sugg::Default},
    {"column", Error{Error::Column{"x", {orvandb::core::ColumnErrorKind::Null{}}}},
     ErrorCode::InternalError, Sugg::Default},
    {"column index", Error{Error::ColumnIndexOutOfBounds{3, 2}}, ErrorCode::InternalError,
     Sugg::Default},
    {"syntax error", server("42601", "syntax error at or near \"SELEC\""), ErrorCode::SqlError,
     Sugg::Default},
    {"capital Syntax falls through", server(nullptr, "Syntax Error here"), ErrorCode::SqlError,
     Sugg::Default},
    {"missing column", server("42703", "column \"y\" does not exist"), ErrorCode::SqlError,
     Sugg::Default},
    {"missing relation", server("42P01", "relation \"not found\" does not exist"),
     ErrorCode::SqlError, Sugg::Default},
    {"undefined file", server("58P01", "could not open file \"x\": No such file or directory"),
     ErrorCode::FileNotFound, Sugg::Default},
    {"insufficient privilege",
     server("42501",
            "Refusing to write COPY TO path '/d/a.orvan': it is an open database file "
            "(choose another path)"),
     ErrorCode::PermissionDenied, Sugg::Default},
    {"snapshot not found", server("58P01", "Iceberg snapshot 7 not found in \"t\""),
     ErrorCode::FileNotFound, Sugg::Default},
    {"other parameter value", server("22023", "unknown option"), ErrorCode::SqlError,
     Sugg::Default},
    {"parameter value quoting not found",
     server("22023", "external(): unknown format \"not found\""), ErrorCode::SqlError,
     Sugg::Default},
    {"not found in server text without state", server(nullptr, "table t not found"),
     ErrorCode::SqlError, Sugg::Default},
    {"No such file without state", server(nullptr, "No such file or directory"),
     ErrorCode::SqlError, Sugg::Default},
    {"already exists variant", Error{Error::AlreadyExists{"table t"}}, ErrorCode::InternalError,
     Sugg::Default},
    {"internal", Error::internal("oops"), ErrorCode::InternalError, Sugg::Default},
};

// Rows often come in pairs that change one thing. For 22P02, "2.5" in an integer column asks for a
// type with decimals, while "x." there, or "2.5" in a date column, gets the text override.
// "connection reset by peer" is a lost connection as an Io failure but a plain SqlError under the
// server's XX000.
TEST(ClassifyEngineError, TableOfCases) {
  for (const auto& c : kClassify) {
    SCOPED_TRACE(c.name);
    auto e = errors::classify_engine_error(c.error);
    EXPECT_EQ(e.code, c.code);
    // The message is the error's whole display text, not just the words the server sent.
    EXPECT_EQ(e.message, c.error.display());
    // Held against what the error itself reports, so the rows need not repeat the state and those
    // without one are covered too.
    EXPECT_EQ(e.sqlstate, c.error.sqlstate());
    EXPECT_EQ(e.engine_kind, errors::engine_error_kind(c.error));
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when Sugg grows.
    switch (c.suggestion) {
      case Sugg::Default:
        // Two optionals are compared, so a row that expects InternalError passes only if the
        // suggestion is absent.
        EXPECT_EQ(e.suggestion, errors::default_suggestion(c.code));
        break;
      case Sugg::Widening:
        // The constant becomes a string to be compared with the optional; an absent suggestion is
        // unequal to it and fails.
        EXPECT_EQ(e.suggestion, std::string(errors::kWideningSuggestion));
        break;
      case Sugg::TextOverride:
        EXPECT_EQ(e.suggestion, std::string(errors::kTextOverrideSuggestion));
        break;
      case Sugg::Decimals:
        EXPECT_EQ(e.suggestion, std::string(errors::kDecimalsInIntegerSuggestion));
        break;
      case Sugg::OneStatement:
        EXPECT_EQ(e.suggestion, std::string(errors::kOneStatementSuggestion));
        break;
    }
  }
}

// Looks at what the classifier carries along besides the code: the kind of the engine failure and
// its SQLSTATE, which later checks such as is_lost_connection depend on.
TEST(ClassifyEngineError, KeepsCaseAndState) {
  using K = errors::EngineErrorKind;
  // A sample across the kinds. Tls, InvalidOperation and the column index share no code of their
  // own, so only the kept kind tells them apart afterwards.
  const std::pair<Error, K> cases[] = {
      {server("42P01", "x"), K::Server},
      {Error{Error::Closed{"bye", std::nullopt}}, K::Closed},
      {io("x"), K::Io},
      {Error{Error::Tls{"x"}}, K::Tls},
      {Error{Error::InvalidOperation{"x"}}, K::InvalidOperation},
      {Error{Error::ColumnIndexOutOfBounds{1, 0}}, K::ColumnIndexOutOfBounds},
      {Error::internal("x"), K::Internal},
  };
  for (const auto& [error, kind] : cases) {
    SCOPED_TRACE(error.display());
    // The mapping is checked first by itself and then through the classifier, so a failure shows
    // which of the two steps lost the kind.
    EXPECT_EQ(errors::engine_error_kind(error), kind);
    EXPECT_EQ(errors::classify_engine_error(error).engine_kind, kind);
  }
  // Detail and hint are both set to show that they reach the message, each on a line of its own,
  // and that the state appears there in parentheses.
  auto with_detail = errors::classify_engine_error(
      Error{Error::Server{"42601", "syntax error at end", std::string("d"), std::string("h")}});
  EXPECT_EQ(with_detail.message, "server error (42601): syntax error at end\nDETAIL: d\nHINT: h");
  EXPECT_EQ(with_detail.sqlstate, "42601");
  // What is kept is never shown.
  EXPECT_EQ(with_detail.to_json().dump(),
            McpError::make(ErrorCode::SqlError, with_detail.message).to_json().dump());
}

// The only positive case is a failure that carries 42P01 in its state field.
TEST(IsMissingTable, OnlyTheUndefinedTableState) {
  EXPECT_TRUE(errors::is_missing_table(
      errors::classify_engine_error(server("42P01", "relation \"t\" does not exist"))));
  // Near misses: a missing schema, a missing column, the right state quoted in words but not
  // carried as a state, and a failure that never came from the server.
  for (const auto& error :
       {server("3F000", "schema \"s\" does not exist"),
        server("42703", "column \"c\" does not exist"),
        server(nullptr, "relation \"t\" does not exist (42P01)"), io("undefined table")}) {
    SCOPED_TRACE(error.display());
    EXPECT_FALSE(errors::is_missing_table(errors::classify_engine_error(error)));
  }
  // An McpError made directly has no state at all, so its words must not be enough.
  EXPECT_FALSE(errors::is_missing_table(McpError::make(ErrorCode::SqlError, "does not exist")));
}

// A lost connection is told by the code and the engine failure's case, not
// by words: a statement's own error may quote any phrase, and an engine that
// shut the session down need not use one.
TEST(IsLostConnection, ByCodeAndCaseNeverByWords) {
  using K = errors::EngineErrorKind;
  // Its code is InternalError and it has no engine kind. Every wrapped case starts from it, so a
  // true answer there can come only from the kind and state added to it.
  McpError checkout = McpError::make(ErrorCode::InternalError, "Failed to check out connection");
  // Works on a copy, so a kind set for one case does not leak into the next.
  auto wrapped = [&](K kind, std::optional<std::string> state = std::nullopt) {
    McpError e = checkout;
    e.engine_kind = kind;
    e.sqlstate = std::move(state);
    return e;
  };
  // Code and kind are both needed. A classified cancel has the code ConnectionLost and is still
  // not lost, while a checkout that timed out has InternalError and is. A Connection failure
  // counts as lost without a state but not with 28P01, since a server that names a state has
  // answered.
  const struct {
    const char* name;
    McpError error;
    // True when opening a new connection may help.
    bool lost;
  } cases[] = {
      {"a statement's error quoting a phrase",
       errors::classify_engine_error(server("22P04", "unexpected end of file; connection reset")),
       false},
      {"a made error quoting a phrase",
       McpError::make(ErrorCode::FileNotFound, "File not found: broken pipe.csv"), false},
      {"the engine shut the session down",
       errors::classify_engine_error(server("57P01", "terminating due to administrator command")),
       true},
      {"the stream closed", errors::classify_engine_error(Error{Error::Closed{"gone", {}}}), true},
      {"cancelled", errors::classify_engine_error(Error{Error::Cancelled{"stopped", {}}}), false},
      {"checkout no engine answered", wrapped(K::Connection), true},
      {"checkout the engine refused", wrapped(K::Connection, "28P01"), false},
      {"checkout timed out", wrapped(K::Timeout), true},
      {"checkout cancelled", wrapped(K::Cancelled), false},
      {"checkout refused a name", wrapped(K::InvalidName), false},
      {"no engine failure behind it", checkout, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errors::is_lost_connection(c.error), c.lost);
  }
}

using orvandb::core::ClientError;
using orvandb::core::ClientErrorKind;

// Each kind of failure the client library makes, as it reaches the
// classifier: the answer and whether a new connection may help follow from
// the kind, whatever its words say.
struct ClientKindCase {
  ClientErrorKind kind;
  ErrorCode code;
  // A field of its own because it does not follow from the code: Cancelled gives ConnectionLost
  // but false here.
  bool lost;
};

// The assertion after the table compares its 11 rows with the number of Internal, the last row.
// This holds as long as Server is the one kind numbered below Internal that has no row, so a kind
// added before Internal stops the build until it gets one.
const ClientKindCase kClientKinds[] = {
    {ClientErrorKind::Connection, ErrorCode::ConnectionLost, true},
    {ClientErrorKind::Authentication, ErrorCode::InternalError, false},
    {ClientErrorKind::Protocol, ErrorCode::InternalError, false},
    {ClientErrorKind::Io, ErrorCode::ConnectionLost, true},
    {ClientErrorKind::Config, ErrorCode::InvalidArgument, false},
    {ClientErrorKind::Timeout, ErrorCode::ConnectionLost, true},
    // Asked for, so no reason to reconnect.
    {ClientErrorKind::Cancelled, ErrorCode::ConnectionLost, false},
    {ClientErrorKind::Closed, ErrorCode::ConnectionLost, true},
    {ClientErrorKind::Conversion, ErrorCode::InternalError, false},
    {ClientErrorKind::FeatureNotSupported, ErrorCode::InternalError, false},
    {ClientErrorKind::Internal, ErrorCode::InternalError, false},
};
// Every kind but Server, which the next table takes by SQLSTATE.
static_assert(std::size(kClientKinds) == static_cast<std::size_t>(ClientErrorKind::Internal));

// Words an old reader of texts took for a lost connection or a held file.
const char* const kMisleadingTexts[] = {"plain",          "connection closed",
                                        "Broken pipe",    "desynchronized",
                                        "file is locked", "database is in use"};

// Tries every kind with every text, 11 * 6 = 66 combinations. The answer may change with the kind
// but not with the text; "plain" is the neutral text among the misleading ones.
TEST(ClassifyEngineError, EachClientKindDecidesWhateverItsWords) {
  for (const auto& c : kClientKinds) {
    for (const char* text : kMisleadingTexts) {
      SCOPED_TRACE(fmt::format("{} \"{}\"", orvandb::core::to_string(c.kind), text));
      // Starts from the client library's own error, so the conversion to Error is tested together
      // with the classifier: a kind mapped to the wrong case would show as a wrong code.
      const Error error = Error::from_client_error(ClientError::make(c.kind, text));
      const McpError e = errors::classify_engine_error(error);
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(e.message, error.display());
      // Asked of the classified error, because the kind it kept is what separates Cancelled from
      // Timeout.
      EXPECT_EQ(errors::is_lost_connection(e), c.lost);
    }
  }
}

// A refusal with the three parts the wire client passes on, and the answer expected for it.
struct ServerStateCase {
  // Not what decides the answer: the rows of kClassify carry no severity and still reach
  // ConnectionLost for 57P01.
  const char* severity;
  // Expected back unchanged in the McpError, including "00000", which is kept as a state and gives
  // the general SqlError.
  const char* state;
  const char* text;
  ErrorCode code;
  bool lost;
};

// The server's refusals as the wire client makes them (an ErrorResponse
// without a code field gets "00000").
const ServerStateCase kServerStates[] = {
    {"ERROR", "22003", "integer out of range", ErrorCode::SchemaMismatch, false},
    {"ERROR", "42P01", "relation \"broken pipe\" does not exist", ErrorCode::SqlError, false},
    {"ERROR", "P0001", "connection closed", ErrorCode::SqlError, false},
    {"ERROR", "XX000", "file is locked", ErrorCode::SqlError, false},
    {"ERROR", "00000", "unexpectedly closed", ErrorCode::SqlError, false},
    {"ERROR", "55P03", "could not obtain lock", ErrorCode::ResourceBusy, false},
    {"FATAL", "57P01", "terminating connection due to administrator command",
     ErrorCode::ConnectionLost, true},
    {"FATAL", "08P01", "invalid frontend message type", ErrorCode::ConnectionLost, true},
};

// Covers the path that Server takes instead of the table of kinds: the state picks the code, so
// "connection closed" under P0001 stays an SqlError while 08P01 means the connection is gone.
TEST(ClassifyEngineError, ServerRefusalsByTheirState) {
  for (const auto& c : kServerStates) {
    SCOPED_TRACE(fmt::format("{} {}", c.state, c.text));
    // The text comes before the state here, the reverse of their order in the struct. Both are
    // plain strings, so a swap would still compile.
    const Error error = Error::from_client_error(ClientError::server(c.severity, c.text, c.state));
    const McpError e = errors::classify_engine_error(error);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.sqlstate, c.state);
    EXPECT_EQ(e.message, error.display());
    // A lock that could not be had, 55P03, is busy but not lost: the session that reported it goes
    // on working.
    EXPECT_EQ(errors::is_lost_connection(e), c.lost);
  }
}

// Failures the library makes above the wire quote what the caller gave it: a
// missing table named after a phrase is still a missing table.
TEST(ClassifyEngineError, LibraryCasesQuotingPhrases) {
  // The case alone sets the code, so NotFound gives FileNotFound even though its text speaks of a
  // table.
  const std::pair<Error, ErrorCode> cases[] = {
      {Error{Error::NotFound{"Table public.broken pipe"}}, ErrorCode::FileNotFound},
      {Error{Error::InvalidName{"Invalid SQL identifier: connection closed"}},
       ErrorCode::InvalidArgument},
      {Error{Error::InvalidOperation{"database is in use"}}, ErrorCode::InternalError},
  };
  for (const auto& [error, code] : cases) {
    SCOPED_TRACE(error.display());
    const McpError e = errors::classify_engine_error(error);
    EXPECT_EQ(e.code, code);
    // Checked apart from the code, since is_lost_connection also looks at the engine kind and
    // could be wrong where the code is right.
    EXPECT_FALSE(errors::is_lost_connection(e));
  }
}

}  // namespace
