/*
 * Turns the client's internal ClientError into the public Error variant and prints that variant in
 * two forms. display() gives a sentence for people, and debug() shows the variant's name and
 * fields with strings quoted and escaped. Both visit the same list of alternatives, so a new one
 * needs a handler in each. The SQLSTATE travels along in the kinds that have a field for it, and
 * is_plan_changed() relies on it together with the server's text.
 */
#include "orvandb/core/client/error.hpp"

#include <fmt/format.h>

#include "orvandb/core/protocol/codes.hpp"

namespace orvandb::core {

// Gives only the reason; Error::display() puts the column name in front, as in `column id:
// unexpected NULL`.
std::string ColumnErrorKind::display() const {
  if (std::holds_alternative<Missing>(value)) return "column not found";
  if (std::holds_alternative<Null>(value)) return "unexpected NULL";
  const auto& m = std::get<TypeMismatch>(value);
  return fmt::format("type mismatch: expected {}, got {}", m.expected, m.actual);
}

// The doubled braces in the format are escapes and print as single ones.
std::string ColumnErrorKind::debug() const {
  if (std::holds_alternative<Missing>(value)) return "Missing";
  if (std::holds_alternative<Null>(value)) return "Null";
  const auto& m = std::get<TypeMismatch>(value);
  return fmt::format("TypeMismatch {{ expected: {:?}, actual: {:?} }}", m.expected, m.actual);
}

// Takes the error by value so that its strings can be moved out instead of copied.
Error Error::from_client_error(ClientError error) {
  // Text and state are read before the switch, because the cases below move fields out of the
  // error. Reading them later would find those fields emptied.
  std::string text = error.display();
  std::optional<std::string> state = error.sqlstate_code();
  switch (error.kind) {
    case ClientErrorKind::Authentication:
      return Authentication{std::move(text)};
    case ClientErrorKind::Server:
      // Keeps message, detail and hint in separate fields and does not use the joined text.
      // is_plan_changed() needs the message in this form, and Error::display() adds detail and
      // hint itself.
      return Server{std::move(state), std::move(error.message), std::move(error.detail),
                    std::move(error.hint)};
    case ClientErrorKind::Protocol:
      return Protocol{std::move(text)};
    case ClientErrorKind::Config:
      return Config{std::move(text)};
    case ClientErrorKind::Timeout:
      return Timeout{std::move(text)};
    case ClientErrorKind::Cancelled:
      return Cancelled{std::move(text), std::move(state)};
    case ClientErrorKind::Closed:
      return Closed{std::move(text), std::move(state)};
    case ClientErrorKind::Conversion:
      return Conversion{std::move(text)};
    case ClientErrorKind::FeatureNotSupported:
      return FeatureNotSupported{std::move(text)};
    case ClientErrorKind::Internal:
      return Internal{std::move(text)};
    // Both kinds become a Connection error after the switch. The source stays empty there, since
    // the I/O cause is by then only part of the text.
    case ClientErrorKind::Connection:
    case ClientErrorKind::Io:
      break;
  }
  return Connection{std::move(text), std::nullopt, std::move(state)};
}

// Nothing comes back both for a kind without a SQLSTATE field and for one whose field is empty, so
// a caller cannot tell the two apart.
std::optional<std::string> Error::sqlstate() const {
  if (auto* c = get_if<Connection>()) return c->sqlstate;
  if (auto* c = get_if<Server>()) return c->sqlstate;
  if (auto* c = get_if<Closed>()) return c->sqlstate;
  if (auto* c = get_if<Cancelled>()) return c->sqlstate;
  return std::nullopt;
}

// The code alone is not enough, as other unsupported features share it, so the message text must
// match as well.
bool Error::is_plan_changed() const noexcept {
  const auto* server = get_if<Server>();
  if (server == nullptr || server->sqlstate != protocol::sqlstate::kFeatureNotSupported)
    return false;
  // The server's text as ClientError::server holds it: "{severity}: {text} ({code})".
  std::string_view text = server->message;
  // The 3 added to the code's length stand for the space and the two brackets. With a
  // five-character code, `ERROR: abc (12345)` has the eight-character tail ` (12345)`; cutting it
  // leaves `ERROR: abc`, and cutting through the first `: ` leaves `abc`.
  const std::string_view code = protocol::sqlstate::kFeatureNotSupported;
  if (text.ends_with(')') && text.size() >= code.size() + 3) {
    const std::string_view tail = text.substr(text.size() - code.size() - 3);
    if (tail.starts_with(" (") && tail.substr(2, code.size()) == code) {
      text.remove_suffix(code.size() + 3);
      // Only the first `: ` ends the severity, so colons further on in the server's text stay. A
      // message without the code at its end skips both cuts and is compared whole.
      if (const auto colon = text.find(": "); colon != std::string_view::npos)
        text.remove_prefix(colon + 2);
    }
  }
  // An exact comparison: any other wording gives false.
  return text == protocol::message::kPlanChanged;
}

namespace {

// Brings its own leading space, so a message without a state has no gap before its colon.
std::string suffix(const std::optional<std::string>& state) {
  return state ? fmt::format(" ({})", *state) : std::string();
}

// Joins several lambdas into one object whose call operator is overloaded, so std::visit picks the
// lambda by the type held. An alternative that none of them accepts fails to compile, which shows
// where a handler is missing.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets the lambda types be deduced from the braces, since closure types have no name that could be
// written out.
template <class... F>
Overload(F...) -> Overload<F...>;

// The quotes tell an empty string from an absent one: `Some("")` against `None`.
std::string opt_debug(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({:?})", *v) : std::string("None");
}

}  // namespace

// Each kind has its own lead-in, so the text shows the kind even when the message inside does not.
std::string Error::display() const {
  return std::visit(
      Overload{
          [](const Connection& c) {
            return fmt::format("connection error{}: {}", suffix(c.sqlstate), c.message);
          },
          [](const Authentication& c) { return fmt::format("authentication failed: {}", c.text); },
          [](const Tls& c) { return fmt::format("TLS error: {}", c.text); },
          [](const Server& c) {
            // Detail and hint each start a new line of their own. An absent one adds nothing, so a
            // plain server error stays on one line.
            std::string detail = c.detail ? fmt::format("\nDETAIL: {}", *c.detail) : "";
            std::string hint = c.hint ? fmt::format("\nHINT: {}", *c.hint) : "";
            return fmt::format("server error{}: {}{}{}", suffix(c.sqlstate), c.message, detail,
                               hint);
          },
          [](const Protocol& c) { return fmt::format("protocol error: {}", c.text); },
          [](const Io& c) { return fmt::format("I/O error: {}", c.error.text); },
          [](const Closed& c) {
            return fmt::format("connection closed{}: {}", suffix(c.sqlstate), c.message);
          },
          [](const Timeout& c) { return fmt::format("operation timed out: {}", c.text); },
          [](const Cancelled& c) {
            return fmt::format("operation cancelled{}: {}", suffix(c.sqlstate), c.message);
          },
          [](const Conversion& c) { return fmt::format("conversion error: {}", c.text); },
          [](const Config& c) { return fmt::format("configuration error: {}", c.text); },
          [](const FeatureNotSupported& c) {
            return fmt::format("feature not supported: {}", c.text);
          },
          [](const InvalidName& c) { return fmt::format("invalid name: {}", c.text); },
          [](const InvalidTableDefinition& c) {
            return fmt::format("invalid table definition: {}", c.text);
          },
          [](const NotFound& c) { return fmt::format("not found: {}", c.text); },
          [](const AlreadyExists& c) { return fmt::format("already exists: {}", c.text); },
          [](const InvalidOperation& c) { return fmt::format("invalid operation: {}", c.text); },
          [](const Column& c) { return fmt::format("column {}: {}", c.name, c.kind.display()); },
          [](const ColumnIndexOutOfBounds& c) {
            // Index 5 in a row of three reads `column index 5 out of bounds (row has 3 columns)`.
            return fmt::format("column index {} out of bounds (row has {} columns)", c.idx,
                               c.column_count);
          },
          [](const Internal& c) { return fmt::format("internal error: {}", c.message); },
      },
      value_);
}

// Shows absent fields as None, where display() leaves them out. Strings are escaped, so a line
// break in a server message does not break a log line.
std::string Error::debug() const {
  return std::visit(
      Overload{
          [](const Connection& c) {
            // Only the text of the source error is shown, not its error code.
            return fmt::format("Connection {{ message: {:?}, source: {}, sqlstate: {} }}",
                               c.message,
                               c.source ? fmt::format("Some({:?})", c.source->text) : "None",
                               opt_debug(c.sqlstate));
          },
          [](const Authentication& c) { return fmt::format("Authentication({:?})", c.text); },
          [](const Tls& c) { return fmt::format("Tls({:?})", c.text); },
          [](const Server& c) {
            return fmt::format("Server {{ sqlstate: {}, message: {:?}, detail: {}, hint: {} }}",
                               opt_debug(c.sqlstate), c.message, opt_debug(c.detail),
                               opt_debug(c.hint));
          },
          [](const Protocol& c) { return fmt::format("Protocol({:?})", c.text); },
          [](const Io& c) { return fmt::format("Io({:?})", c.error.text); },
          [](const Closed& c) {
            return fmt::format("Closed {{ message: {:?}, sqlstate: {} }}", c.message,
                               opt_debug(c.sqlstate));
          },
          [](const Timeout& c) { return fmt::format("Timeout({:?})", c.text); },
          [](const Cancelled& c) {
            return fmt::format("Cancelled {{ message: {:?}, sqlstate: {} }}", c.message,
                               opt_debug(c.sqlstate));
          },
          [](const Conversion& c) { return fmt::format("Conversion({:?})", c.text); },
          [](const Config& c) { return fmt::format("Config({:?})", c.text); },
          [](const FeatureNotSupported& c) {
            return fmt::format("FeatureNotSupported({:?})", c.text);
          },
          [](const InvalidName& c) { return fmt::format("InvalidName({:?})", c.text); },
          [](const InvalidTableDefinition& c) {
            return fmt::format("InvalidTableDefinition({:?})", c.text);
          },
          [](const NotFound& c) { return fmt::format("NotFound({:?})", c.text); },
          [](const AlreadyExists& c) { return fmt::format("AlreadyExists({:?})", c.text); },
          [](const InvalidOperation& c) { return fmt::format("InvalidOperation({:?})", c.text); },
          [](const Column& c) {
            // The kind prints itself through its own debug(), giving for example `Column { name:
            // "id", kind: Null }`.
            return fmt::format("Column {{ name: {:?}, kind: {} }}", c.name, c.kind.debug());
          },
          [](const ColumnIndexOutOfBounds& c) {
            return fmt::format("ColumnIndexOutOfBounds {{ idx: {}, column_count: {} }}", c.idx,
                               c.column_count);
          },
          [](const Internal& c) { return fmt::format("Internal {{ message: {:?} }}", c.message); },
      },
      value_);
}

}  // namespace orvandb::core
