/*
 * Builds each server message in an OutBuffer in one pattern: begin writes the tag and leaves room
 * for the length, the body is appended, and end fills in the length from what was written since.
 * Errors and notices share one field encoder, and messages without a body share another helper. A
 * row description is the one message left open here: its caller adds the fields and then passes
 * the returned offset to end.
 */
#include "wire/backend.hpp"

#include "orvandb/core/protocol/codes.hpp"

namespace orvand::wire {
namespace tag = orvandb::core::protocol::tag;
namespace field = orvandb::core::protocol::field;

namespace {

constexpr std::size_t kMaxMessageText = 2000;

// s[n] is the first byte that would be dropped, so while it is a continuation byte the cut moves
// back to that character's lead byte. With max 2000 and a three-byte character at 1999 to 2001, n
// goes from 2000 to 1999 and the character is left out whole.
std::string_view cut_utf8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string_view severity_text(Severity s) {
  switch (s) {
    case Severity::Error:
      return "ERROR";
    case Severity::Fatal:
      return "FATAL";
    case Severity::Warning:
      return "WARNING";
    case Severity::Notice:
      return "NOTICE";
  }
  // Reached only by a value outside the enumerators.
  return "ERROR";
}

void fields(OutBuffer& out, char t, Severity severity, std::string_view sqlstate,
            std::string_view message) {
  std::size_t at = out.begin(t);
  out.u8(static_cast<std::uint8_t>(field::kSeverity));
  out.cstring(severity_text(severity));
  // The same untranslated word goes into both severity fields.
  out.u8(static_cast<std::uint8_t>(field::kSeverityNonLocalized));
  out.cstring(severity_text(severity));
  out.u8(static_cast<std::uint8_t>(field::kSqlState));
  out.cstring(sqlstate);
  out.u8(static_cast<std::uint8_t>(field::kMessage));
  std::string_view m = cut_utf8(message, kMaxMessageText);
  // A NUL inside the text would end the field early.
  for (char c : m) out.u8(c == '\0' ? ' ' : static_cast<std::uint8_t>(c));
  // The first zero ends the message text, the second ends the list of fields.
  out.u8(0);
  out.u8(0);
  out.end(at);
}

// The length counts itself but not the tag, so a message with no body announces 4.
void empty(OutBuffer& out, char t) {
  out.end(out.begin(t));
}

}  // namespace

void auth_request(OutBuffer& out, std::int32_t code, std::string_view data) {
  std::size_t at = out.begin(tag::kAuthentication);
  out.i32(code);
  out.bytes(data);
  out.end(at);
}

void backend_key_data(OutBuffer& out, std::int32_t pid, std::int32_t secret) {
  std::size_t at = out.begin(tag::kBackendKeyData);
  out.i32(pid);
  out.i32(secret);
  out.end(at);
}

void parameter_status(OutBuffer& out, std::string_view name, std::string_view value) {
  std::size_t at = out.begin(tag::kParameterStatus);
  out.cstring(name);
  out.cstring(value);
  out.end(at);
}

void ready_for_query(OutBuffer& out, char status) {
  std::size_t at = out.begin(tag::kReadyForQuery);
  out.u8(static_cast<std::uint8_t>(status));
  out.end(at);
}

void command_complete(OutBuffer& out, std::string_view t) {
  std::size_t at = out.begin(tag::kCommandComplete);
  out.cstring(t);
  out.end(at);
}

void empty_query_response(OutBuffer& out) {
  empty(out, tag::kEmptyQueryResponse);
}
void parse_complete(OutBuffer& out) {
  empty(out, tag::kParseComplete);
}
void bind_complete(OutBuffer& out) {
  empty(out, tag::kBindComplete);
}
void close_complete(OutBuffer& out) {
  empty(out, tag::kCloseComplete);
}
void no_data(OutBuffer& out) {
  empty(out, tag::kNoData);
}
void portal_suspended(OutBuffer& out) {
  empty(out, tag::kPortalSuspended);
}

void parameter_description(OutBuffer& out, std::span<const std::uint32_t> oids) {
  std::size_t at = out.begin(tag::kParameterDescription);
  // The cast keeps the low 16 bits: 40000 OIDs are written as 0x9C40, which reads back as 40000
  // when taken as unsigned.
  out.i16(static_cast<std::int16_t>(oids.size()));
  for (std::uint32_t oid : oids) out.i32(static_cast<std::int32_t>(oid));
  out.end(at);
}

void copy_in_response(OutBuffer& out, std::uint16_t columns) {
  std::size_t at = out.begin(tag::kCopyInResponse);
  // The overall format byte and each column's code are 1, so the client is asked for binary data.
  out.u8(1);
  out.i16(static_cast<std::int16_t>(columns));
  for (std::uint16_t i = 0; i < columns; ++i) out.i16(1);
  out.end(at);
}

void error_response(OutBuffer& out, Severity severity, std::string_view sqlstate,
                    std::string_view message) {
  fields(out, tag::kErrorResponse, severity, sqlstate, message);
}

void notice_response(OutBuffer& out, Severity severity, std::string_view sqlstate,
                     std::string_view message) {
  fields(out, tag::kNoticeResponse, severity, sqlstate, message);
}

// Returns an offset, not a pointer, because appending fields may move the buffer's storage.
std::size_t row_description_begin(OutBuffer& out, std::uint16_t count) {
  std::size_t at = out.begin(tag::kRowDescription);
  out.i16(static_cast<std::int16_t>(count));
  return at;
}

void row_description_field(OutBuffer& out, const FieldInfo& f) {
  out.cstring(f.name);
  // Zero for table OID and column number means the field is not tied to a table column.
  out.i32(0);
  out.i16(0);
  out.i32(static_cast<std::int32_t>(f.type_oid));
  out.i16(f.type_size);
  out.i32(f.type_modifier);
  out.i16(f.format);
}

}  // namespace orvand::wire
