#include "errors/engine_error_classifier.hpp"

#include <array>
#include <cctype>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "orvandb/core/protocol/codes.hpp"

namespace rurezor::errors {
namespace {

namespace sqlstate = orvandb::core::protocol::sqlstate;

// Every phrase we look for is ASCII. Under full Unicode lower-casing the only
// non-ASCII character that becomes an ASCII letter is the Kelvin sign (to "k");
// U+0130 becomes "i" plus a combining dot, which no phrase can continue. So
// ASCII folding plus that one mapping finds exactly the phrases that full
// lower-casing would.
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

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

constexpr std::array<std::string_view, 9> kConnectionLostPhrases{
    "broken pipe",         "connection reset",        "connection refused",
    "connection closed",   "unexpected eof",          "end of file",
    "unexpectedly closed", "socket is not connected", "desynchronized"};

constexpr std::array<std::string_view, 5> kBusyPhrases{
    "already attached", "database is in use", "could not lock", "already in use", "file is locked"};

McpError with(ErrorCode code, std::string message, std::string_view suggestion) {
  return McpError::make(code, std::move(message)).with_suggestion(std::string(suggestion));
}

McpError classify_server_text(std::string text, const std::string& lower) {
  if (contains(text, sqlstate::kNumericValueOutOfRange) || contains(lower, "numeric overflow") ||
      contains(lower, "out of range")) {
    return with(ErrorCode::SchemaMismatch, std::move(text), kWideningSuggestion);
  }
  if (contains(text, sqlstate::kInvalidTextRepresentation) ||
      contains(lower, "invalid input syntax")) {
    return with(ErrorCode::SchemaMismatch, std::move(text), kTextOverrideSuggestion);
  }
  if (contains(text, "syntax error")) return McpError::make(ErrorCode::SqlError, std::move(text));
  if (contains(text, "does not exist") && contains(text, "column")) {
    return McpError::make(ErrorCode::SqlError, std::move(text));
  }
  if (contains(text, "No such file") || contains(text, "not found")) {
    return McpError::make(ErrorCode::FileNotFound, std::move(text));
  }
  return McpError::make(ErrorCode::SqlError, std::move(text));
}

}  // namespace

bool is_connection_lost_text(std::string_view text) {
  std::string lower = fold_for_match(text);
  for (auto phrase : kConnectionLostPhrases) {
    if (contains(lower, phrase)) return true;
  }
  return false;
}

namespace {

// Class 08 (connection exception) and the shutdown states of class 57.
bool is_connection_ending_state(std::string_view state) {
  return state.starts_with(sqlstate::kConnectionExceptionClass) ||
         state == sqlstate::kAdminShutdown || state == sqlstate::kCrashShutdown ||
         state == sqlstate::kCannotConnectNow;
}

}  // namespace

McpError classify_engine_error(EngineErrorFacts facts) {
  std::string text = std::move(facts.display);
  if (facts.kind == EngineErrorKind::Server && facts.sqlstate && facts.sqlstate->size() == 5) {
    const std::string& state = *facts.sqlstate;
    if (state == sqlstate::kNumericValueOutOfRange)
      return with(ErrorCode::SchemaMismatch, std::move(text), kWideningSuggestion);
    if (state == sqlstate::kInvalidTextRepresentation) {
      return with(ErrorCode::SchemaMismatch, std::move(text), kTextOverrideSuggestion);
    }
    if (state == sqlstate::kFeatureNotSupported)
      return with(ErrorCode::SqlError, std::move(text), kOneStatementSuggestion);
  }
  // An error the engine answered came over a connection that still works:
  // its words are the statement's (a CSV that ends early, a message the user
  // raised), and only a connection-class SQLSTATE says the session is gone.
  // Reporting a working connection as lost would restart the shared engine.
  if (facts.kind == EngineErrorKind::Server) {
    if (facts.sqlstate && is_connection_ending_state(*facts.sqlstate))
      return McpError::make(ErrorCode::ConnectionLost, std::move(text));
  } else if (is_connection_lost_text(text)) {
    return McpError::make(ErrorCode::ConnectionLost, std::move(text));
  }
  std::string lower = fold_for_match(text);
  for (auto phrase : kBusyPhrases) {
    if (contains(lower, phrase)) return McpError::make(ErrorCode::ResourceBusy, std::move(text));
  }
  switch (facts.kind) {
    case EngineErrorKind::Connection:
    case EngineErrorKind::Closed:
    case EngineErrorKind::Timeout:
    case EngineErrorKind::Cancelled:
      return McpError::make(ErrorCode::ConnectionLost, std::move(text));
    case EngineErrorKind::Config:
      return McpError::make(ErrorCode::InvalidArgument, std::move(text));
    case EngineErrorKind::NotFound:
      return McpError::make(ErrorCode::FileNotFound, std::move(text));
    case EngineErrorKind::Server:
      return classify_server_text(std::move(text), lower);
    default:
      return McpError::make(ErrorCode::InternalError, std::move(text));
  }
}

McpError classify_engine_error(orvandb::core::Error error) {
  // The library's cases come in the same order as ours.
  static_assert(std::variant_size_v<orvandb::core::Error::Value> == 20);
  static_assert(std::is_same_v<std::variant_alternative_t<3, orvandb::core::Error::Value>,
                               orvandb::core::Error::Server>);
  static_assert(std::is_same_v<std::variant_alternative_t<19, orvandb::core::Error::Value>,
                               orvandb::core::Error::Internal>);
  EngineErrorFacts facts{static_cast<EngineErrorKind>(error.value().index()), std::nullopt,
                         error.display()};
  if (const auto* server = error.get_if<orvandb::core::Error::Server>()) {
    facts.sqlstate = server->sqlstate;
  }
  return classify_engine_error(std::move(facts));
}

bool is_missing_table(const McpError& error) {
  const std::string lower = fold_for_match(error.message);
  return contains(lower, "does not exist") || contains(lower, "undefined table") ||
         contains(error.message, sqlstate::kUndefinedTable);
}

McpError classify_engine_error_text(std::string_view display_text) {
  return classify_engine_error(parse_engine_error_text(display_text));
}

}  // namespace rurezor::errors
