#include "errors/engine_error_classifier.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "errors/engine_error_kind.hpp"
#include "orvandb/core/protocol/codes.hpp"

namespace rurezor::errors {
namespace {

namespace sqlstate = orvandb::core::protocol::sqlstate;

// The only words still read are the engine's own, under 22P02, and all are
// ASCII. Under full Unicode
// lower-casing the only non-ASCII character that becomes an ASCII letter is
// the Kelvin sign (to "k"); U+0130 becomes "i" plus a combining dot, which no
// phrase can continue. So ASCII folding plus that one mapping finds exactly
// the phrases that full lower-casing would.
std::string fold_for_match(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x84 &&
               static_cast<unsigned char>(text[i + 2]) == 0xAA) {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool is_decimal_number(std::string_view t) {
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  bool digits = false, point = false;
  for (const char c : t) {
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digits && point;
}

// A cell the engine could not read into an integer column because it has
// decimals ("invalid input syntax for type integer: "2.5""): TEXT would lose
// the numbers, a type with decimals keeps them. The engine gives nothing
// finer than the text: 22P02 carries neither the type nor the value.
bool decimals_for_integer(const std::string& lower) {
  constexpr std::string_view kLead = "invalid input syntax for type ";
  const auto at = lower.find(kLead);
  if (at == std::string::npos) return false;
  const std::string_view rest = std::string_view(lower).substr(at + kLead.size());
  const auto colon = rest.find(": \"");
  if (colon == std::string_view::npos) return false;
  const std::string_view type = rest.substr(0, colon);
  constexpr std::array<std::string_view, 9> kIntegers{
      "smallint", "integer", "bigint", "tinyint", "hugeint", "int", "int2", "int4", "int8"};
  if (std::find(kIntegers.begin(), kIntegers.end(), type) == kIntegers.end()) return false;
  const std::string_view value = rest.substr(colon + 3);
  const auto close = value.find('"');
  return close != std::string_view::npos && is_decimal_number(value.substr(0, close));
}

std::string_view unreadable_value_suggestion(const std::string& text) {
  return decimals_for_integer(fold_for_match(text)) ? kDecimalsInIntegerSuggestion
                                                    : kTextOverrideSuggestion;
}

McpError with(ErrorCode code, std::string message, std::string_view suggestion) {
  return McpError::make(code, std::move(message)).with_suggestion(std::string(suggestion));
}

// Class 08 (connection exception) and the shutdown states of class 57.
bool is_connection_ending_state(std::string_view state) {
  return state.starts_with(sqlstate::kConnectionExceptionClass) ||
         state == sqlstate::kAdminShutdown || state == sqlstate::kCrashShutdown ||
         state == sqlstate::kCannotConnectNow;
}

// An error the engine answered came over a connection that still works: its
// words are the statement's (a CSV that ends early, a message the user
// raised, a quoted name), so the SQLSTATE alone decides. Reporting a working
// connection as lost would restart the shared engine.
McpError classify_server_state(std::string_view state, std::string text) {
  if (state == sqlstate::kNumericValueOutOfRange)
    return with(ErrorCode::SchemaMismatch, std::move(text), kWideningSuggestion);
  if (state == sqlstate::kInvalidTextRepresentation) {
    const auto suggestion = unreadable_value_suggestion(text);
    return with(ErrorCode::SchemaMismatch, std::move(text), suggestion);
  }
  if (state == sqlstate::kFeatureNotSupported)
    return with(ErrorCode::SqlError, std::move(text), kOneStatementSuggestion);
  if (is_connection_ending_state(state))
    return McpError::make(ErrorCode::ConnectionLost, std::move(text));
  if (state == sqlstate::kLockNotAvailable || state == sqlstate::kObjectInUse)
    return McpError::make(ErrorCode::ResourceBusy, std::move(text));
  if (state == sqlstate::kUndefinedFile)
    return McpError::make(ErrorCode::FileNotFound, std::move(text));
  if (state == sqlstate::kDiskFull) return McpError::make(ErrorCode::DiskFull, std::move(text));
  // The engine refused to touch a file or object this session may not (an
  // open database file as a COPY destination, another session's primary).
  if (state == sqlstate::kInsufficientPrivilege)
    return McpError::make(ErrorCode::PermissionDenied, std::move(text));
  // A duplicate object (a database alias, a prepared statement, an Iceberg
  // table at a folder) is a name taken, the statement's fault: the client
  // refuses its own aliases before it attaches, and a file attached under
  // another name comes as 55006.
  return McpError::make(ErrorCode::SqlError, std::move(text));
}

// Every other failure is decided by its case alone. Its words may quote
// whatever the user chose (a table called "broken pipe", a path holding
// "file is locked"), and reading them would report a working connection as
// lost, which restarts the shared engine.
McpError classify_by_kind(EngineErrorKind kind, std::string text) {
  switch (kind) {
    case EngineErrorKind::Connection:
    case EngineErrorKind::Closed:
    case EngineErrorKind::Io:
    case EngineErrorKind::Timeout:
    case EngineErrorKind::Cancelled:
      return McpError::make(ErrorCode::ConnectionLost, std::move(text));
    case EngineErrorKind::Config:
    case EngineErrorKind::InvalidName:
      // A name the client refuses before sending it is always the caller's.
      return McpError::make(ErrorCode::InvalidArgument, std::move(text));
    case EngineErrorKind::NotFound:
      return McpError::make(ErrorCode::FileNotFound, std::move(text));
    case EngineErrorKind::Server:
      // A refusal without a SQLSTATE says only that the statement failed.
      return McpError::make(ErrorCode::SqlError, std::move(text));
    case EngineErrorKind::Authentication:
    case EngineErrorKind::Tls:
    case EngineErrorKind::Protocol:
    case EngineErrorKind::Conversion:
    case EngineErrorKind::FeatureNotSupported:
    case EngineErrorKind::InvalidTableDefinition:
    case EngineErrorKind::AlreadyExists:
    case EngineErrorKind::InvalidOperation:
    case EngineErrorKind::Column:
    case EngineErrorKind::ColumnIndexOutOfBounds:
    case EngineErrorKind::Internal:
      break;
  }
  return McpError::make(ErrorCode::InternalError, std::move(text));
}

}  // namespace

McpError classify_engine_error(orvandb::core::Error error) {
  const EngineErrorKind kind = engine_error_kind(error);
  std::optional<std::string> state = error.sqlstate();
  std::string text = error.display();
  McpError out = kind == EngineErrorKind::Server && state && state->size() == 5
                     ? classify_server_state(*state, std::move(text))
                     : classify_by_kind(kind, std::move(text));
  out.sqlstate = std::move(state);
  out.engine_kind = kind;
  return out;
}

bool is_missing_table(const McpError& error) {
  return error.sqlstate == sqlstate::kUndefinedTable;
}

bool is_lost_connection(const McpError& error) {
  if (error.engine_kind == EngineErrorKind::Cancelled) return false;
  if (error.code == ErrorCode::ConnectionLost) return true;
  if (!error.engine_kind) return false;
  switch (*error.engine_kind) {
    case EngineErrorKind::Connection:
      // With a SQLSTATE the engine answered, and refused.
      return !error.sqlstate;
    case EngineErrorKind::Closed:
    case EngineErrorKind::Io:
    case EngineErrorKind::Timeout:
      return true;
    default:
      return false;
  }
}

}  // namespace rurezor::errors
