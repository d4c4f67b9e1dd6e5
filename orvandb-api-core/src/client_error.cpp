/*
 * Builds the ClientError and IoError values that calls return on failure, and joins their parts
 * into one readable text. The ClientError factories go through make, which sets kind and message,
 * and some then add a source or an SQLSTATE. These extras stay in fields of their own, so display
 * and sqlstate_code read them directly and no caller has to parse the message.
 */
#include "orvandb/core/client_error.hpp"

#include <cstring>

#include <fmt/format.h>

#include "platform/text/quoted_text.hpp"

namespace orvandb::core {

std::string_view to_string(ClientErrorKind kind) noexcept {
  switch (kind) {
    case ClientErrorKind::Connection:
      return "Connection";
    case ClientErrorKind::Authentication:
      return "Authentication";
    case ClientErrorKind::Server:
      return "Server";
    case ClientErrorKind::Protocol:
      return "Protocol";
    case ClientErrorKind::Io:
      return "Io";
    case ClientErrorKind::Config:
      return "Config";
    case ClientErrorKind::Timeout:
      return "Timeout";
    case ClientErrorKind::Cancelled:
      return "Cancelled";
    case ClientErrorKind::Closed:
      return "Closed";
    case ClientErrorKind::Conversion:
      return "Conversion";
    case ClientErrorKind::FeatureNotSupported:
      return "FeatureNotSupported";
    case ClientErrorKind::Internal:
      return "Internal";
  }
  // The switch has no default, so compilers can warn about an enumerator left out; this line only
  // serves values outside the enumeration.
  return "Internal";
}

IoError IoError::from_errno(int err) {
  return IoError{std::error_code(err, std::generic_category()), std::strerror(err)};
}

IoError IoError::invalid_data(std::string text) {
  return IoError{std::make_error_code(std::errc::invalid_argument), std::move(text)};
}

ClientError ClientError::make(ClientErrorKind kind, std::string message) {
  ClientError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

ClientError ClientError::protocol(std::string message) {
  return make(ClientErrorKind::Protocol, std::move(message));
}

ClientError ClientError::from_io(IoError error) {
  // The text is copied here because the next line moves error away; in the reverse order message
  // would be built from a moved-from string.
  ClientError e = make(ClientErrorKind::Io, error.text);
  e.source = std::move(error);
  return e;
}

ClientError ClientError::connection_closed() {
  return make(ClientErrorKind::Closed, "connection closed");
}

// Severity ERROR, message "no table" and code 42P01 give "ERROR: no table (42P01)"; the code also
// goes alone into sqlstate.
ClientError ClientError::server(std::string_view severity, std::string_view message,
                                std::string_view code) {
  ClientError e =
      make(ClientErrorKind::Server, fmt::format("{}: {} ({})", severity, message, code));
  e.sqlstate = std::string(code);
  return e;
}

ClientError ClientError::desynchronized_error() {
  return make(ClientErrorKind::Connection, std::string(kDesynchronizedText));
}

// An empty offer gives "[]"; several entries are separated by a comma and a space.
ClientError ClientError::unsupported_sasl(const std::vector<std::string>& offered) {
  std::string list = "[";
  for (std::size_t i = 0; i < offered.size(); ++i) {
    if (i > 0) list += ", ";
    platform::append_quoted_text(list, offered[i]);
  }
  list += "]";
  return make(ClientErrorKind::Authentication,
              fmt::format("server offered unsupported SASL mechanisms: {}", list));
}

// Every peer sends its SQLSTATE in a field of its own (the wire's 'C'
// field, the gRPC status's ErrorInfo detail or its tags); a parenthesised
// group in a text is a name or a value the text quotes.
std::optional<std::string> ClientError::sqlstate_code() const {
  return sqlstate;
}

std::string ClientError::display() const {
  std::string out = message;
  // The gRPC error mapping may already have folded the detail into message, so it is added only
  // when message lacks it: "a: b" with detail "b" stays "a: b".
  if (detail && !detail->empty() && message.find(*detail) == std::string::npos) {
    out += ": ";
    out += *detail;
  }
  if (source) {
    out += ": ";
    out += source->text;
  }
  return out;
}

ClientResult<void> check_synchronized(bool is_desynchronized) {
  if (is_desynchronized) return std::unexpected(ClientError::desynchronized_error());
  return {};
}

}  // namespace orvandb::core
