/*
 * Decodes the messages a PostgreSQL server sends. frame_size judges a header and gives the size of
 * the whole frame; BackendMessage::parse then takes the type byte and the body and picks a
 * decoder, which reads through a bounds-checked Cursor. Row descriptions, SASL mechanism lists and
 * error or notice fields are first kept as undecoded bytes, and separate functions take those
 * apart when needed. Malformed framing or bodies give an IoError, while the field walk for errors
 * and notices passes over what it can't read.
 */
#include "orvandb/core/protocol/message/backend.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "core_log.hpp"
#include "orvandb/core/protocol/codes.hpp"
#include "orvandb/core/protocol/message/command_tag.hpp"
#include "orvandb/core/protocol/message/notice.hpp"
#include "orvandb/core/types/value.hpp"
#include "platform/text/utf8.hpp"

namespace orvandb::core::protocol::backend {

namespace {

std::unexpected<IoError> fail(std::string text) {
  return std::unexpected(IoError::invalid_data(std::move(text)));
}

// Reads four bytes, highest first, without a length check, so callers must have made sure they
// exist. The bytes 00 00 01 02 give 258.
std::uint32_t be32(const std::byte* p) noexcept {
  return (std::to_integer<std::uint32_t>(p[0]) << 24) |
         (std::to_integer<std::uint32_t>(p[1]) << 16) |
         (std::to_integer<std::uint32_t>(p[2]) << 8) | std::to_integer<std::uint32_t>(p[3]);
}

// One decoder per message, each consuming the body exactly.
#define TRY(var, expr)                                   \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = *var##_r

using Parsed = std::expected<BackendMessage, IoError>;

// The common last step of the decoders: a message is accepted only if nothing of its body is left
// over. The msg argument is built before the test runs, so a c.rest() in the call has been taken
// by then.
template <class T>
Parsed done(Cursor& c, T msg) {
  if (!c.at_end()) return fail("invalid message length: expected buffer to be empty");
  return BackendMessage{std::move(msg)};
}

Parsed decode_authentication(Cursor& c) {
  TRY(code, c.read_i32());
  switch (code) {
    case auth::kOk:
      return done(c, AuthenticationOk{});
    case auth::kCleartextPassword:
      return done(c, AuthenticationCleartextPassword{});
    case auth::kMd5Password: {
      // The salt has a fixed size; a shorter body fails here, and a longer one fails in done.
      TRY(salt, c.read_exact(4));
      AuthenticationMd5Password m;
      std::memcpy(m.salt.data(), salt.data(), 4);
      return done(c, m);
    }
    case auth::kSasl:
      return done(c, AuthenticationSasl{c.rest()});
    case auth::kSaslContinue:
      return done(c, AuthenticationSaslContinue{c.rest()});
    case auth::kSaslFinal:
      return done(c, AuthenticationSaslFinal{c.rest()});
    default:
      return fail(fmt::format("unknown authentication tag `{}`", code));
  }
}

Parsed decode_backend_key_data(Cursor& c) {
  TRY(pid, c.read_i32());
  TRY(key, c.read_i32());
  return done(c, BackendKeyData{pid, key});
}

Parsed decode_command_complete(Cursor& c) {
  TRY(tag, c.read_cstr());
  return done(c, CommandComplete{tag});
}

// Shared by the copy-in and copy-out replies, which have the same layout. The per-column formats
// after the count stay undecoded.
template <class T>
Parsed decode_copy_response(Cursor& c) {
  TRY(format, c.read_u8());
  TRY(count, c.read_i16());
  return done(c, T{format, count, c.rest()});
}

Parsed decode_data_row(Cursor& c) {
  TRY(count, c.read_i16());
  // The count is read as signed but kept as unsigned, so rows with more than 32767 columns keep
  // their count: 9C 40 reads as -25536 and becomes 40000.
  return done(c, DataRow{static_cast<std::uint16_t>(count), c.rest()});
}

Parsed decode_notification(Cursor& c) {
  TRY(pid, c.read_i32());
  TRY(channel, c.read_cstr());
  TRY(payload, c.read_cstr());
  return done(c, NotificationResponse{pid, channel, payload});
}

Parsed decode_parameter_description(Cursor& c) {
  TRY(count, c.read_i16());
  return done(c, ParameterDescription{count, c.rest()});
}

Parsed decode_parameter_status(Cursor& c) {
  TRY(name, c.read_cstr());
  TRY(value, c.read_cstr());
  return done(c, ParameterStatus{name, value});
}

Parsed decode_ready_for_query(Cursor& c) {
  TRY(status, c.read_u8());
  return done(c, ReadyForQuery{status});
}

// Decodes the count alone; FieldDescriptionReader later walks the field entries in the remaining
// bytes.
Parsed decode_row_description(Cursor& c) {
  TRY(count, c.read_i16());
  return done(c, RowDescription{count, c.rest()});
}

#undef TRY

}  // namespace

// The size test comes before the cursor moves, so a failed read leaves the position unchanged.
std::expected<Bytes, IoError> Cursor::read_exact(std::size_t n) {
  if (rest_.size() < n) return fail("failed to fill whole buffer");
  Bytes out = rest_.first(n);
  rest_ = rest_.subspan(n);
  return out;
}

// Returns the text without its terminator but steps over both: from "ab", 0, "c" it returns "ab"
// and leaves "c". An empty string is valid; a missing terminator is an error.
std::expected<Bytes, IoError> Cursor::read_cstr() {
  auto it = std::find(rest_.begin(), rest_.end(), std::byte{0});
  if (it == rest_.end()) return fail("unexpected EOF");
  auto n = static_cast<std::size_t>(it - rest_.begin());
  Bytes out = rest_.first(n);
  // The n + 1 can't run past the end, because a terminator was found at position n.
  rest_ = rest_.subspan(n + 1);
  return out;
}

std::expected<std::uint8_t, IoError> Cursor::read_u8() {
  auto b = read_exact(1);
  if (!b) return std::unexpected(b.error());
  return std::to_integer<std::uint8_t>((*b)[0]);
}

std::expected<std::int16_t, IoError> Cursor::read_i16() {
  auto b = read_exact(2);
  if (!b) return std::unexpected(b.error());
  // Combined as unsigned and converted last, so the top bit becomes the sign: FF FE gives -2.
  return static_cast<std::int16_t>((std::to_integer<std::uint16_t>((*b)[0]) << 8) |
                                   std::to_integer<std::uint16_t>((*b)[1]));
}

std::expected<std::int32_t, IoError> Cursor::read_i32() {
  auto b = read_exact(4);
  if (!b) return std::unexpected(b.error());
  return static_cast<std::int32_t>(be32(b->data()));
}

namespace {

// The types whose bodies grow with the data: rows, their description, copy
// data and shapes, parameter lists and the server's texts.
bool may_be_long(char t) {
  switch (t) {
    case tag::kDataRow:
    case tag::kRowDescription:
    case tag::kCopyData:
    case tag::kCopyInResponse:
    case tag::kCopyOutResponse:
    case tag::kCopyBothResponse:
    case tag::kParameterDescription:
    case tag::kErrorResponse:
    case tag::kNoticeResponse:
    case tag::kNotificationResponse:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Works from the header alone, so a caller can refuse a bad length before reading or storing the
// body. The header is a type byte followed by a four-byte length.
std::expected<std::size_t, IoError> frame_size(Bytes header) {
  if (header.size() < kHeaderSize) return fail("failed to fill whole buffer");
  std::uint32_t length = be32(header.data() + 1);
  // The length counts its own four bytes, so a smaller value can't be right; exactly 4 means an
  // empty body.
  if (length < 4) return fail("invalid message length: parsing u32");
  if (length > kMaxFrameLength) {
    return fail(fmt::format("invalid message length: {} bytes exceeds the limit of {} bytes",
                            length, kMaxFrameLength));
  }
  const auto t = static_cast<char>(std::to_integer<unsigned char>(header[0]));
  // A second, lower limit for types whose bodies are normally small. A stream that lost its
  // framing tends to show up here, as a random length under a short type.
  if (length > kMaxShortFrameLength && !may_be_long(t)) {
    const auto u = static_cast<unsigned char>(t);
    // isprint needs an unsigned value, since a negative char would be undefined behaviour. A type
    // byte of 1 is shown as 0x01.
    const std::string type = std::isprint(u) ? fmt::format("'{}'", t) : fmt::format("0x{:02X}", u);
    return fail(fmt::format(
        "invalid message length: {} bytes exceeds the limit of {} bytes for message type {}",
        length, kMaxShortFrameLength, type));
  }
  // The length leaves out the type byte, hence the added one: a ReadyForQuery has length 5 and
  // takes 6 bytes in all.
  return static_cast<std::size_t>(length) + 1;
}

// Expects the body without its five header bytes. Types without content still go through done, so
// a body that isn't empty is refused for them too.
std::expected<BackendMessage, IoError> BackendMessage::parse(std::uint8_t tag_byte, Bytes body) {
  Cursor c(body);
  switch (static_cast<char>(tag_byte)) {
    case tag::kAuthentication:
      return decode_authentication(c);
    case tag::kBackendKeyData:
      return decode_backend_key_data(c);
    case tag::kBindComplete:
      return done(c, BindComplete{});
    case tag::kCloseComplete:
      return done(c, CloseComplete{});
    case tag::kCommandComplete:
      return decode_command_complete(c);
    case tag::kCopyData:
      return done(c, CopyData{c.rest()});
    case tag::kCopyDone:
      return done(c, CopyDone{});
    case tag::kCopyInResponse:
      return decode_copy_response<CopyInResponse>(c);
    case tag::kCopyOutResponse:
      return decode_copy_response<CopyOutResponse>(c);
    case tag::kDataRow:
      return decode_data_row(c);
    case tag::kEmptyQueryResponse:
      return done(c, EmptyQueryResponse{});
    case tag::kErrorResponse:
      return done(c, ErrorResponse{c.rest()});
    case tag::kNoData:
      return done(c, NoData{});
    case tag::kNoticeResponse:
      return done(c, NoticeResponse{c.rest()});
    case tag::kNotificationResponse:
      return decode_notification(c);
    case tag::kParameterDescription:
      return decode_parameter_description(c);
    case tag::kParameterStatus:
      return decode_parameter_status(c);
    case tag::kParseComplete:
      return done(c, ParseComplete{});
    case tag::kPortalSuspended:
      return done(c, PortalSuspended{});
    case tag::kReadyForQuery:
      return decode_ready_for_query(c);
    case tag::kRowDescription:
      return decode_row_description(c);
    default:
      return fail(fmt::format("unknown message tag `{}`", static_cast<unsigned>(tag_byte)));
  }
}

// Gives one field per call and an empty optional when the announced count is used up. The test
// with <= also ends the walk at once for a negative count, which a signed 16-bit number can hold.
std::expected<std::optional<FieldDescription>, IoError> FieldDescriptionReader::next() {
  if (remaining_ <= 0) return std::optional<FieldDescription>{};
  --remaining_;
  auto name = cursor_.read_cstr();
  if (!name) return fail("unexpected EOF in field name");
  if (!platform::utf8::is_valid(*name)) return fail("invalid utf-8 sequence in field name");
  Bytes rest = cursor_.remaining();
  // 18 is the fixed tail of an entry: 4 + 2 + 4 + 2 + 4 + 2 bytes. This one test covers the six
  // reads below, which is why they are dereferenced unchecked; a change to those reads must change
  // the number as well.
  if (rest.size() < 18) return fail("unexpected EOF in field description");
  FieldDescription f;
  f.name = std::string(as_text(*name));
  f.table_oid = *cursor_.read_i32();
  f.column_id = *cursor_.read_i16();
  // Object ids are unsigned on the wire, so the cast brings back values above 2147483647 that
  // read_i32 returned as negative.
  f.type_oid = static_cast<std::uint32_t>(*cursor_.read_i32());
  f.type_size = *cursor_.read_i16();
  f.type_modifier = *cursor_.read_i32();
  f.format = *cursor_.read_i16();
  return std::optional<FieldDescription>(std::move(f));
}

// Accepts digits with at most one leading plus; an empty text, a lone plus, a minus or a space
// gives nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v can't wrap. With v at 1844674407370955161 a next digit of 5
    // gives exactly UINT64_MAX and passes, while a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The first CommandComplete whose tag yields a number decides; counts of later commands aren't
// added. A result of 0 can also mean that no tag carried a number.
std::uint64_t rows_affected(std::span<const BackendMessage> messages) {
  for (const auto& m : messages) {
    const auto* cc = m.get_if<CommandComplete>();
    if (cc == nullptr || !platform::utf8::is_valid(cc->tag)) continue;
    if (auto n = tag_last_number(as_text(cc->tag))) return *n;
  }
  return 0;
}

std::vector<std::string> parse_sasl_mechanisms(Bytes body) {
  std::vector<std::string> names;
  Cursor c(body);
  while (!c.at_end()) {
    auto name = c.read_cstr();
    // The empty name is the list's regular end. A name that is unterminated or not UTF-8 ends it
    // too, without an error, and the names read so far are returned.
    if (!name || name->empty() || !platform::utf8::is_valid(*name)) break;
    names.emplace_back(as_text(*name));
  }
  return names;
}

}  // namespace orvandb::core::protocol::backend

namespace orvandb::core {

namespace backend = protocol::backend;

namespace detail {

// Walks error and notice fields: a type byte, then a zero-terminated value; a
// zero type byte ends the list. A value without its terminator is logged and
// skipped, and the walk resumes after its type byte.
template <class Fn>
void walk_fields(backend::Bytes body, const char* what, Fn&& on_field) {
  std::size_t i = 0;
  while (i < body.size() && body[i] != std::byte{0}) {
    char type = static_cast<char>(body[i]);
    std::size_t start = i + 1;
    auto rest = body.subspan(start);
    auto it = std::find(rest.begin(), rest.end(), std::byte{0});
    if (it == rest.end()) {
      log().trace("{} error=\"unexpected EOF in error field\"", what);
      i = start;
      continue;
    }
    auto len = static_cast<std::size_t>(it - rest.begin());
    auto value = rest.first(len);
    // A value that isn't UTF-8 is passed over, but the walk continues behind it, so the other
    // fields still arrive.
    if (platform::utf8::is_valid(value)) on_field(type, backend::as_text(value));
    // Moves past the value and its terminator. For "SERROR" and a zero, start is 1 and len is 5,
    // so the next type byte is at 7.
    i = start + len + 1;
  }
}

}  // namespace detail

// Starts from defaults, so a response that lacks a field still gives a complete ClientError.
ClientError from_error_response(backend::Bytes fields) {
  std::string severity = "ERROR";
  std::string code(protocol::sqlstate::kSuccessfulCompletion);
  std::string message = "unknown error";
  detail::walk_fields(fields, "dropped error parsing error response field",
                      [&](char type, std::string_view value) {
                        switch (type) {
                          case protocol::field::kSeverity:
                          case protocol::field::kSeverityNonLocalized:
                            // Both severity fields write here, so the one that comes later in the
                            // response stays.
                            severity = value;
                            break;
                          case protocol::field::kSqlState:
                            code = value;
                            break;
                          case protocol::field::kMessage:
                            message = value;
                            break;
                          default:
                            break;
                        }
                      });
  return ClientError::server(severity, message, code);
}

namespace notice {

namespace {
// Parses a signed decimal in 64 bits and narrows it last; anything but digits after an optional
// sign gives nullopt.
std::optional<std::int32_t> parse_i32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Lets 2147483648 through because it is valid behind a minus sign; the range test below
    // refuses it without one. Stopping here also keeps v far from the 64-bit limit, however long
    // the text is.
    if (v > static_cast<std::int64_t>(INT32_MAX) + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
  return static_cast<std::int32_t>(v);
}
}  // namespace

// Collects the known fields into a Notice; fields without a case are ignored and absent ones keep
// the Notice's defaults.
Notice parse_fields(std::span<const std::byte> body) {
  Notice n;
  detail::walk_fields(body, "dropped error parsing notice field",
                      [&](char type, std::string_view value) {
                        switch (type) {
                          case protocol::field::kMessage:
                            n.message = value;
                            break;
                          case protocol::field::kSeverity:
                            n.severity = std::string(value);
                            break;
                          case protocol::field::kSeverityNonLocalized:
                            // Fills severity only if it is still empty, whereas kSeverity
                            // overwrites it, so kSeverity wins in whichever order the two arrive.
                            if (!n.severity) n.severity = std::string(value);
                            break;
                          case protocol::field::kSqlState:
                            n.code = std::string(value);
                            break;
                          case protocol::field::kDetail:
                            n.detail = std::string(value);
                            break;
                          case protocol::field::kHint:
                            n.hint = std::string(value);
                            break;
                          case protocol::field::kPosition:
                            // A position that isn't a valid number becomes an empty optional, and
                            // the rest of the notice is kept.
                            n.position = parse_i32(value);
                            break;
                          default:
                            break;
                        }
                      });
  return n;
}

}  // namespace notice

}  // namespace orvandb::core
