#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rurezor::errors {

/// The cases of the engine client library's error value, in its order.
enum class EngineErrorKind : std::uint8_t {
  Connection,
  Authentication,
  Tls,
  Server,
  Protocol,
  Io,
  Closed,
  Timeout,
  Cancelled,
  Conversion,
  Config,
  FeatureNotSupported,
  InvalidName,
  InvalidTableDefinition,
  NotFound,
  AlreadyExists,
  InvalidOperation,
  Column,
  ColumnIndexOutOfBounds,
  Internal,
};

/// What the classifier reads of an engine client failure: its case, the
/// SQLSTATE of a server error, and its display text (which becomes the message).
struct EngineErrorFacts {
  EngineErrorKind kind;
  std::optional<std::string> sqlstate;
  std::string display;
};

/// Recovers the facts from a display text by its leading template
/// ("server error (22003): …", "connection closed: …", "I/O error: …").
/// A text that matches no template counts as an internal error.
EngineErrorFacts parse_engine_error_text(std::string_view display_text);

}  // namespace rurezor::errors
