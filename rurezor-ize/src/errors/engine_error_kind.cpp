#include "errors/engine_error_kind.hpp"

#include <array>
#include <utility>

namespace rurezor::errors {
namespace {

struct Template {
  std::string_view head;
  EngineErrorKind kind;
  bool may_carry_sqlstate;
};

// The leading words of each display template, longest first where one head
// begins another ("column index" before "column").
constexpr std::array<Template, 20> kTemplates{{
    {"connection error", EngineErrorKind::Connection, true},
    {"authentication failed: ", EngineErrorKind::Authentication, false},
    {"TLS error: ", EngineErrorKind::Tls, false},
    {"server error", EngineErrorKind::Server, true},
    {"protocol error: ", EngineErrorKind::Protocol, false},
    {"I/O error: ", EngineErrorKind::Io, false},
    {"connection closed", EngineErrorKind::Closed, true},
    {"operation timed out: ", EngineErrorKind::Timeout, false},
    {"operation cancelled", EngineErrorKind::Cancelled, true},
    {"conversion error: ", EngineErrorKind::Conversion, false},
    {"configuration error: ", EngineErrorKind::Config, false},
    {"feature not supported: ", EngineErrorKind::FeatureNotSupported, false},
    {"invalid name: ", EngineErrorKind::InvalidName, false},
    {"invalid table definition: ", EngineErrorKind::InvalidTableDefinition, false},
    {"not found: ", EngineErrorKind::NotFound, false},
    {"already exists: ", EngineErrorKind::AlreadyExists, false},
    {"invalid operation: ", EngineErrorKind::InvalidOperation, false},
    {"column index ", EngineErrorKind::ColumnIndexOutOfBounds, false},
    {"column ", EngineErrorKind::Column, false},
    {"internal error: ", EngineErrorKind::Internal, false},
}};

}  // namespace

EngineErrorFacts parse_engine_error_text(std::string_view text) {
  EngineErrorFacts facts{EngineErrorKind::Internal, std::nullopt, std::string(text)};
  for (const auto& t : kTemplates) {
    if (!text.starts_with(t.head)) continue;
    if (!t.may_carry_sqlstate) {
      if (t.kind == EngineErrorKind::ColumnIndexOutOfBounds &&
          text.find(" out of bounds (row has ") == std::string_view::npos) {
        continue;  // a column named "index …"
      }
      if (t.kind == EngineErrorKind::Column && text.find(": ") == std::string_view::npos) break;
      facts.kind = t.kind;
      return facts;
    }
    auto rest = text.substr(t.head.size());
    if (rest.starts_with(": ")) {
      facts.kind = t.kind;
      return facts;
    }
    if (rest.starts_with(" (")) {
      auto close = rest.find("): ");
      if (close == std::string_view::npos) break;
      facts.kind = t.kind;
      facts.sqlstate = std::string(rest.substr(2, close - 2));
      return facts;
    }
    // "connection error" without a colon is not this template; keep looking.
  }
  return facts;
}

}  // namespace rurezor::errors
