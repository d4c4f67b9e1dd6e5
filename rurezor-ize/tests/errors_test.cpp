#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "errors/engine_error_classifier.hpp"
#include "errors/mcp_error.hpp"

namespace {

using rurezor::errors::ErrorCode;
using rurezor::errors::McpError;
namespace errors = rurezor::errors;

struct CodeCase {
  ErrorCode code;
  const char* json;
  const char* camel;
  const char* suggestion;  // nullptr: none
};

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
    EXPECT_EQ(static_cast<int>(c.code), position++);
    EXPECT_EQ(errors::json_name(c.code), c.json);
    EXPECT_EQ(errors::display_name(c.code), c.camel);
    auto s = errors::default_suggestion(c.code);
    if (c.suggestion) {
      ASSERT_TRUE(s);
      EXPECT_EQ(*s, c.suggestion);
    } else {
      EXPECT_FALSE(s);
    }
    auto e = McpError::make(c.code, "m");
    EXPECT_EQ(e.display(), std::string("[") + c.camel + "] m");
    EXPECT_EQ(e.to_json()["code"], c.json);
  }
}

TEST(McpError, JsonLeavesOutAbsentSuggestion) {
  EXPECT_EQ(McpError::make(ErrorCode::EmptyData, "nothing").to_json().dump(),
            R"({"code":"EMPTY_DATA","message":"nothing"})");
  EXPECT_EQ(McpError::make(ErrorCode::InternalError, "").to_json().dump(),
            R"({"code":"INTERNAL_ERROR","message":""})");
}

TEST(McpError, WithSuggestionReplacesAndComesLast) {
  auto e = McpError::make(ErrorCode::InternalError, "boom").with_suggestion("try again");
  EXPECT_EQ(e.to_json().dump(),
            R"({"code":"INTERNAL_ERROR","message":"boom","suggestion":"try again"})");
  auto sql = McpError::make(ErrorCode::SqlError, "bad").with_suggestion("other");
  EXPECT_EQ(sql.to_json().dump(), R"({"code":"SQL_ERROR","message":"bad","suggestion":"other"})");
}

TEST(McpError, DisplayNeverShowsSuggestion) {
  auto e = McpError::make(ErrorCode::ReadOnlyViolation, "refused");
  EXPECT_EQ(e.display(), "[ReadOnlyViolation] refused");
  EXPECT_EQ(McpError::make(ErrorCode::SqlError, "").display(), "[SqlError] ");
  EXPECT_EQ(fmt::format("{}", e), "[ReadOnlyViolation] refused");
}

enum class Sugg { Default, Widening, TextOverride, OneStatement };

struct ClassifyCase {
  const char* name;
  const char* display;
  ErrorCode code;
  Sugg suggestion;
};

// Display texts as the client library writes them.
const ClassifyCase kClassify[] = {
    {"exact 22003 beats connection phrase", "server error (22003): connection closed while casting",
     ErrorCode::SchemaMismatch, Sugg::Widening},
    {"exact 22P02", "server error (22P02): bad value", ErrorCode::SchemaMismatch,
     Sugg::TextOverride},
    {"exact 0A000 whatever it says", "server error (0A000): syntax error not found",
     ErrorCode::SqlError, Sugg::OneStatement},
    {"numeric overflow without state", "server error: Numeric Overflow in column x",
     ErrorCode::SchemaMismatch, Sugg::Widening},
    {"out of range text", "server error (XX000): value out of range", ErrorCode::SchemaMismatch,
     Sugg::Widening},
    {"invalid input syntax", "server error: invalid input syntax for type integer: \"x\"",
     ErrorCode::SchemaMismatch, Sugg::TextOverride},
    {"state of other length judged by text", "server error (2200): 22003 here",
     ErrorCode::SchemaMismatch, Sugg::Widening},
    {"22P02 in text only", "server error (XX000): cast failed 22P02", ErrorCode::SchemaMismatch,
     Sugg::TextOverride},
    {"io connection reset any case", "I/O error: Connection RESET by peer",
     ErrorCode::ConnectionLost, Sugg::Default},
    {"kelvin sign folds to k",
     "I/O error: bro\xE2\x84\xAA"
     "en pipe",
     ErrorCode::ConnectionLost, Sugg::Default},
    {"io other text", "I/O error: disk quota", ErrorCode::InternalError, Sugg::Default},
    {"server end of file is the statement's",
     "server error (XX000): unexpected End Of File in "
     "input.csv",
     ErrorCode::SqlError, Sugg::Default},
    {"server words of a raised message", "server error (XX000): connection reset by peer",
     ErrorCode::SqlError, Sugg::Default},
    {"server connection-class state", "server error (08006): terminating",
     ErrorCode::ConnectionLost, Sugg::Default},
    {"server shutdown state",
     "server error (57P01): terminating connection due to administrator "
     "command",
     ErrorCode::ConnectionLost, Sugg::Default},
    {"desynchronized", "protocol error: connection desynchronized", ErrorCode::ConnectionLost,
     Sugg::Default},
    {"config database in use", "configuration error: database is in use", ErrorCode::ResourceBusy,
     Sugg::Default},
    {"already attached", "server error (42710): database \"scratch\" is Already Attached",
     ErrorCode::ResourceBusy, Sugg::Default},
    {"file is locked", "internal error: file is locked", ErrorCode::ResourceBusy, Sugg::Default},
    {"connection variant", "connection error: no route", ErrorCode::ConnectionLost, Sugg::Default},
    {"connection variant with state", "connection error (08001): no route",
     ErrorCode::ConnectionLost, Sugg::Default},
    {"closed variant", "connection closed (57P01): admin shutdown", ErrorCode::ConnectionLost,
     Sugg::Default},
    {"timeout", "operation timed out: query", ErrorCode::ConnectionLost, Sugg::Default},
    {"cancelled", "operation cancelled (57014): by user", ErrorCode::ConnectionLost, Sugg::Default},
    {"config", "configuration error: bad port", ErrorCode::InvalidArgument, Sugg::Default},
    {"not found variant", "not found: /tmp/x.csv", ErrorCode::FileNotFound, Sugg::Default},
    {"authentication", "authentication failed: wrong password", ErrorCode::InternalError,
     Sugg::Default},
    {"conversion", "conversion error: int", ErrorCode::InternalError, Sugg::Default},
    {"column", "column x: not an int", ErrorCode::InternalError, Sugg::Default},
    {"column index", "column index 3 out of bounds (row has 2 columns)", ErrorCode::InternalError,
     Sugg::Default},
    {"syntax error", "server error (42601): syntax error at or near \"SELEC\"", ErrorCode::SqlError,
     Sugg::Default},
    {"capital Syntax falls through", "server error: Syntax Error here", ErrorCode::SqlError,
     Sugg::Default},
    {"missing column", "server error (42703): column \"y\" does not exist", ErrorCode::SqlError,
     Sugg::Default},
    {"missing relation", "server error (42P01): relation \"t\" does not exist", ErrorCode::SqlError,
     Sugg::Default},
    {"not found in server text", "server error: table t not found", ErrorCode::FileNotFound,
     Sugg::Default},
    {"No such file", "server error: No such file or directory", ErrorCode::FileNotFound,
     Sugg::Default},
    {"lower no such file", "server error: no such file", ErrorCode::SqlError, Sugg::Default},
    {"not found variant text", "already exists: table t", ErrorCode::InternalError, Sugg::Default},
    {"unrecognised text", "something odd", ErrorCode::InternalError, Sugg::Default},
    {"detail and hint kept", "server error (42601): syntax error\nDETAIL: d\nHINT: h",
     ErrorCode::SqlError, Sugg::Default},
};

TEST(ClassifyEngineError, TableOfCases) {
  for (const auto& c : kClassify) {
    SCOPED_TRACE(c.name);
    auto e = errors::classify_engine_error_text(c.display);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.display);
    switch (c.suggestion) {
      case Sugg::Default:
        EXPECT_EQ(e.suggestion, errors::default_suggestion(c.code));
        break;
      case Sugg::Widening:
        EXPECT_EQ(e.suggestion, std::string(errors::kWideningSuggestion));
        break;
      case Sugg::TextOverride:
        EXPECT_EQ(e.suggestion, std::string(errors::kTextOverrideSuggestion));
        break;
      case Sugg::OneStatement:
        EXPECT_EQ(e.suggestion, std::string(errors::kOneStatementSuggestion));
        break;
    }
  }
}

TEST(ClassifyEngineError, ExactStateOnlyForServerCase) {
  // A non-server case carrying the state in its text is judged by its case.
  auto e = errors::classify_engine_error(
      {errors::EngineErrorKind::Io, std::string("22003"), "I/O error: odd"});
  EXPECT_EQ(e.code, ErrorCode::InternalError);
  EXPECT_FALSE(e.suggestion);
}

TEST(IsConnectionLostText, Phrases) {
  for (const char* t : {"Broken pipe", "connection refused", "UNEXPECTED EOF",
                        "unexpectedly closed", "Socket is not connected", "connection closed"}) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(errors::is_connection_lost_text(t));
  }
  for (const char* t : {"connection", "broken  pipe", "end-of-file", ""}) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(errors::is_connection_lost_text(t));
  }
}

}  // namespace

namespace {

using orvandb::core::Error;

TEST(ClassifyEngineError, ClientLibraryValues) {
  struct Case {
    const char* name;
    Error error;
    ErrorCode code;
  };
  const Case cases[] = {
      {"server 22003", Error{Error::Server{"22003", "value too big", std::nullopt, std::nullopt}},
       ErrorCode::SchemaMismatch},
      {"server odd state", Error{Error::Server{"2200", "x", std::nullopt, std::nullopt}},
       ErrorCode::SqlError},
      {"server 0A000", Error{Error::Server{"0A000", "x", std::nullopt, std::nullopt}},
       ErrorCode::SqlError},
      {"closed", Error{Error::Closed{"bye", std::nullopt}}, ErrorCode::ConnectionLost},
      {"config", Error::config("bad"), ErrorCode::InvalidArgument},
      {"not found", Error{Error::NotFound{"x.csv"}}, ErrorCode::FileNotFound},
      {"internal", Error::internal("oops"), ErrorCode::InternalError},
      {"column index", Error{Error::ColumnIndexOutOfBounds{3, 2}}, ErrorCode::InternalError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string display = c.error.display();
    auto e = errors::classify_engine_error(c.error);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, display);
    // Reading the display text alone gives the same answer.
    EXPECT_EQ(errors::classify_engine_error_text(display), e);
  }
  auto with_detail = errors::classify_engine_error(
      Error{Error::Server{"42601", "syntax error at end", std::string("d"), std::string("h")}});
  EXPECT_EQ(with_detail.message, "server error (42601): syntax error at end\nDETAIL: d\nHINT: h");
  EXPECT_EQ(
      errors::classify_engine_error(Error{Error::Server{"0A000", "x", std::nullopt, std::nullopt}})
          .suggestion,
      std::string(errors::kOneStatementSuggestion));
}

}  // namespace
