/*
 * Decodes one client body at a time into a typed message or a WireError. decode_first_packet
 * handles the untagged opening packet, decode_frontend picks a decoder by tag for what follows,
 * and the SASL and password decoders take the bodies it passes on unread. They share a Reader that
 * consumes the body from the front, and structured layouts must use it up exactly, so trailing
 * bytes are an error. Start-up parameters are copied into strings, while other decoded texts stay
 * views into the body.
 */
#include "wire/frontend.hpp"

#include <cstring>

#include "orvandb/core/protocol/codes.hpp"
namespace orvand::wire {
namespace {

namespace sqlstate = orvandb::core::protocol::sqlstate;
namespace protocol = orvandb::core::protocol;

// Leaves `fatal` at its default of true, so a malformed layout ends the connection.
WireError malformed(std::string_view what) {
  return WireError{std::string(sqlstate::kProtocolViolation),
                   "invalid message format: " + std::string(what)};
}

// A text that holds a NUL byte cannot reach the engine whole (its C strings
// end there): the message is answered with an error, the connection stays.
WireError nul_in_text() {
  return WireError{std::string(sqlstate::kCharacterNotInRepertoire),
                   "invalid byte sequence for encoding \"UTF8\": 0x00", false};
}

// Reads a body front to back; every read checks the bytes left.
class Reader {
 public:
  explicit Reader(std::string_view body) : rest_(body) {}

  // A failed read returns false and changes neither the output nor the remaining bytes; the same
  // holds for the other reads of this class.
  bool u8(std::uint8_t& out) {
    if (rest_.empty()) return false;
    out = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return true;
  }
  bool i16(std::int16_t& out) {
    if (rest_.size() < 2) return false;
    auto b = reinterpret_cast<const unsigned char*>(rest_.data());
    // The bytes are read as unsigned so that one of 0x80 or more is not sign-extended over its
    // neighbour: FF FE gives 0xFFFE, which is -2.
    out = static_cast<std::int16_t>((b[0] << 8) | b[1]);
    rest_.remove_prefix(2);
    return true;
  }
  bool u16(std::uint16_t& out) {
    std::int16_t v = 0;
    if (!i16(v)) return false;
    // Undoes the sign for counts: FF FF arrives as -1 and becomes 65535.
    out = static_cast<std::uint16_t>(v);
    return true;
  }
  bool i32(std::int32_t& out) {
    if (rest_.size() < 4) return false;
    auto b = reinterpret_cast<const unsigned char*>(rest_.data());
    out = static_cast<std::int32_t>((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                    (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]});
    rest_.remove_prefix(4);
    return true;
  }
  // The view leaves out the terminator but the reader moves past it. A NUL right at the front is a
  // valid empty text; only a missing NUL fails.
  bool cstring(std::string_view& out) {
    std::size_t nul = rest_.find('\0');
    if (nul == std::string_view::npos) return false;
    out = rest_.substr(0, nul);
    rest_.remove_prefix(nul + 1);
    return true;
  }
  bool take(std::size_t n, std::string_view& out) {
    if (rest_.size() < n) return false;
    out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }
  [[nodiscard]] bool at_end() const { return rest_.empty(); }
  [[nodiscard]] std::size_t left() const { return rest_.size(); }
  [[nodiscard]] std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

using protocol::kCancelRequestCode;
using protocol::kGssEncRequestCode;
using protocol::kProtocolVersion3;
using protocol::kSslRequestCode;

// Reads portal, statement, parameter formats, parameter values and result formats in that order.
// The checks across these parts come last, once all of them are known.
std::expected<FrontendMessage, WireError> decode_bind(Reader& r) {
  Bind b;
  if (!r.cstring(b.portal) || !r.cstring(b.statement))
    return std::unexpected(malformed("Bind names"));
  std::uint16_t n = 0;
  if (!r.u16(n)) return std::unexpected(malformed("Bind parameter format count"));
  // Checked before the reserve, so a count with no bytes behind it takes no memory, and the reads
  // in the loop below cannot run short.
  if (r.left() < 2ULL * n) return std::unexpected(malformed("Bind parameter formats"));
  b.parameter_formats.reserve(n);
  for (std::uint16_t i = 0; i < n; ++i) {
    std::int16_t f = 0;
    r.i16(f);
    b.parameter_formats.push_back(f);
  }
  if (!r.u16(n)) return std::unexpected(malformed("Bind parameter count"));
  // Only a lower bound, since each parameter has at least a 4-byte length; the values themselves
  // are checked one by one.
  if (r.left() < 4ULL * n) return std::unexpected(malformed("Bind parameters"));
  b.parameters.reserve(n);
  for (std::uint16_t i = 0; i < n; ++i) {
    std::int32_t len = 0;
    if (!r.i32(len)) return std::unexpected(malformed("Bind parameter length"));
    // -1 stands for SQL NULL and has no value bytes. A length of 0 is different: it gives an empty
    // value.
    if (len == -1) {
      b.parameters.emplace_back(std::nullopt);
      continue;
    }
    std::string_view v;
    if (len < 0 || !r.take(static_cast<std::size_t>(len), v)) {
      return std::unexpected(malformed("Bind parameter value"));
    }
    b.parameters.emplace_back(v);
  }
  if (!r.u16(n)) return std::unexpected(malformed("Bind result format count"));
  // Result formats are the last part, so the remainder must match exactly, and surplus bytes are
  // refused too.
  if (r.left() != 2ULL * n) return std::unexpected(malformed("Bind result formats"));
  b.result_formats.reserve(n);
  for (std::uint16_t i = 0; i < n; ++i) {
    std::int16_t f = 0;
    r.i16(f);
    b.result_formats.push_back(f);
  }
  // No format code means text for all parameters, one code applies to all, and otherwise each
  // parameter needs its own. Two codes for three parameters are refused here, which also keeps the
  // index `i` below within range.
  if (!b.parameter_formats.empty() && b.parameter_formats.size() != 1 &&
      b.parameter_formats.size() != b.parameters.size()) {
    return std::unexpected(malformed("Bind parameter format count does not match the parameters"));
  }
  for (std::size_t i = 0; i < b.parameters.size(); ++i) {
    const std::int16_t format = b.parameter_formats.empty()       ? 0
                                : b.parameter_formats.size() == 1 ? b.parameter_formats[0]
                                                                  : b.parameter_formats[i];
    // Only text values are searched, because a zero byte is ordinary data in a binary one. As the
    // layout has already passed, this error leaves the connection open.
    if (format == 0 && b.parameters[i] && b.parameters[i]->find('\0') != std::string_view::npos)
      return std::unexpected(nul_in_text());
  }
  return FrontendMessage{std::move(b)};
}

// Whether the SQL text of a Parse body (after its statement name) that does
// not decode forwards holds a NUL byte: some later NUL would end a text that
// leaves exactly a parameter count and that many type OIDs behind it.
bool parse_text_has_nul(std::string_view rest) {
  // Tries each NUL as the real terminator. For `a`, NUL, `b`, NUL, 0, 0 the first NUL leaves 4
  // bytes and a count of 0x6200, which does not fit; the second leaves 2 bytes and a count of 0,
  // which does, and an earlier NUL lies before it, so the result is true.
  for (std::size_t i = rest.find('\0'); i != std::string_view::npos; i = rest.find('\0', i + 1)) {
    const std::size_t after = rest.size() - i - 1;
    // Later NULs leave even fewer bytes, so none of them could be followed by a count.
    if (after < 2) return false;
    auto b = reinterpret_cast<const unsigned char*>(rest.data() + i + 1);
    const std::size_t n = (std::size_t{b[0]} << 8) | b[1];
    if (after == 2 + 4 * n && rest.substr(0, i).find('\0') != std::string_view::npos) return true;
  }
  return false;
}

std::expected<FrontendMessage, WireError> decode_parse(Reader& r) {
  Parse p;
  if (!r.cstring(p.statement)) return std::unexpected(malformed("Parse"));
  // Kept before the forward attempt, which moves the reader even when it fails; the NUL search
  // needs the bytes from the start of the SQL text.
  const std::string_view rest = r.rest();
  // Front to back: the text up to its terminator, the count, the type OIDs
  // (any value, 0 leaving a type to the server) and nothing after them.
  std::uint16_t n = 0;
  if (r.cstring(p.sql) && r.u16(n) && r.left() == 4ULL * n) {
    p.parameter_types.reserve(n);
    for (std::uint16_t i = 0; i < n; ++i) {
      std::int32_t oid = 0;
      // Cannot fail: the condition above made sure that exactly n OIDs are left.
      r.i32(oid);
      p.parameter_types.push_back(static_cast<std::uint32_t>(oid));
    }
    return FrontendMessage{std::move(p)};
  }
  if (parse_text_has_nul(rest)) return std::unexpected(nul_in_text());
  return std::unexpected(malformed("Parse"));
}

}  // namespace

// A limit of 0 is not the same as nullopt: the type is accepted, but only with an empty body.
std::optional<std::uint64_t> max_body_length(char tag) {
  switch (tag) {
    case protocol::tag::kQuery:
    case protocol::tag::kParse:
    case protocol::tag::kBind:
    case protocol::tag::kCopyData:
      return kMaxMessageBody;
    case protocol::tag::kDescribe:
    case protocol::tag::kClose:
    case protocol::tag::kExecute:
    case protocol::tag::kCopyFail:
    case protocol::tag::kPasswordMessage:
      return kMaxSmallMessageBody;
    case protocol::tag::kSync:
    case protocol::tag::kFlush:
    case protocol::tag::kTerminate:
    case protocol::tag::kCopyDone:
      return 0;
    default:
      return std::nullopt;
  }
}

// The first packet has no tag, so its leading 4-byte code decides how the rest is read.
std::expected<FirstPacket, WireError> decode_first_packet(std::string_view packet) {
  Reader r(packet);
  std::int32_t code = 0;
  if (!r.i32(code))
    return std::unexpected(
        WireError{std::string(sqlstate::kProtocolViolation), "invalid length of startup packet"});
  if (code == kSslRequestCode || code == kGssEncRequestCode) {
    // These two requests consist of the code alone.
    if (!r.at_end())
      return std::unexpected(
          WireError{std::string(sqlstate::kProtocolViolation), "invalid length of startup packet"});
    if (code == kSslRequestCode) return FirstPacket{SslRequest{}};
    return FirstPacket{GssEncRequest{}};
  }
  if (code == kCancelRequestCode) {
    CancelRequest c;
    if (!r.i32(c.process_id) || !r.i32(c.secret) || !r.at_end()) {
      return std::unexpected(
          WireError{std::string(sqlstate::kProtocolViolation), "invalid length of cancel request"});
    }
    return FirstPacket{c};
  }
  // Only the exact version passes. The upper 16 bits are the major and the lower 16 the minor
  // number, so 0x00030002 is reported as 3.2; the mask after the shift removes sign bits from a
  // negative code.
  if (code != kProtocolVersion3) {
    return std::unexpected(
        WireError{std::string(sqlstate::kProtocolViolation),
                  "unsupported frontend protocol " + std::to_string((code >> 16) & 0xFFFF) + "." +
                      std::to_string(code & 0xFFFF) + ": server supports 3.0 to 3.0"});
  }
  StartupMessage m;
  // Name and value pairs run until an empty name, so `user`, NUL, `bob`, NUL, NUL yields one pair.
  // An empty value is accepted, and a repeated name is kept as another entry in order.
  while (true) {
    std::string_view key;
    if (!r.cstring(key))
      return std::unexpected(
          WireError{std::string(sqlstate::kProtocolViolation),
                    "invalid startup packet layout: expected terminator as last byte"});
    if (key.empty()) break;
    std::string_view value;
    if (!r.cstring(value))
      return std::unexpected(
          WireError{std::string(sqlstate::kProtocolViolation),
                    "invalid startup packet layout: expected terminator as last byte"});
    m.parameters.emplace_back(std::string(key), std::string(value));
  }
  if (!r.at_end())
    return std::unexpected(
        WireError{std::string(sqlstate::kProtocolViolation),
                  "invalid startup packet layout: expected terminator as last byte"});
  return FirstPacket{std::move(m)};
}

std::expected<FrontendMessage, WireError> decode_frontend(char tag, std::string_view body) {
  Reader r(body);
  switch (tag) {
    case protocol::tag::kQuery: {
      Query q;
      // Tells a NUL inside the text from a bad layout. In `a`, NUL, `b`, NUL the first NUL is not
      // the last byte, so the error is not fatal; without the closing NUL the body falls through
      // to the fatal malformed error.
      if (!body.empty() && body.back() == '\0' && body.find('\0') + 1 != body.size())
        return std::unexpected(nul_in_text());
      if (!r.cstring(q.sql) || !r.at_end()) return std::unexpected(malformed("Query"));
      return FrontendMessage{q};
    }
    case protocol::tag::kParse:
      return decode_parse(r);
    case protocol::tag::kBind:
      return decode_bind(r);
    case protocol::tag::kDescribe:
    case protocol::tag::kClose: {
      std::uint8_t kind = 0;
      std::string_view name;
      // Both messages have the same layout, a kind byte and a name, and the name may be empty.
      if (!r.u8(kind) || !r.cstring(name) || !r.at_end() ||
          (kind != protocol::target::kStatement && kind != protocol::target::kPortal)) {
        return std::unexpected(malformed(tag == protocol::tag::kDescribe ? "Describe" : "Close"));
      }
      if (tag == protocol::tag::kDescribe)
        return FrontendMessage{Describe{static_cast<char>(kind), name}};
      return FrontendMessage{Close{static_cast<char>(kind), name}};
    }
    case protocol::tag::kExecute: {
      Execute e;
      // The row limit is passed on as sent, zero and negative values included.
      if (!r.cstring(e.portal) || !r.i32(e.max_rows) || !r.at_end())
        return std::unexpected(malformed("Execute"));
      return FrontendMessage{e};
    }
    case protocol::tag::kSync:
      if (!r.at_end()) return std::unexpected(malformed("Sync"));
      return FrontendMessage{Sync{}};
    case protocol::tag::kFlush:
      if (!r.at_end()) return std::unexpected(malformed("Flush"));
      return FrontendMessage{Flush{}};
    case protocol::tag::kTerminate:
      if (!r.at_end()) return std::unexpected(malformed("Terminate"));
      return FrontendMessage{Terminate{}};
    case protocol::tag::kCopyData:
      // Any bytes are accepted, including none, and NULs are not looked for.
      return FrontendMessage{CopyData{body}};
    case protocol::tag::kCopyDone:
      if (!r.at_end()) return std::unexpected(malformed("CopyDone"));
      return FrontendMessage{CopyDone{}};
    case protocol::tag::kCopyFail: {
      CopyFail f;
      if (!r.cstring(f.message) || !r.at_end()) return std::unexpected(malformed("CopyFail"));
      return FrontendMessage{f};
    }
    case protocol::tag::kPasswordMessage:
      return FrontendMessage{PasswordData{body}};
    default:
      // The cast to unsigned prints a tag byte of 0x80 or more as 128 to 255 instead of a negative
      // number.
      return std::unexpected(WireError{
          std::string(sqlstate::kProtocolViolation),
          "invalid frontend message type " + std::to_string(static_cast<unsigned char>(tag))});
  }
}

std::expected<SaslInitialResponse, WireError> decode_sasl_initial(std::string_view body) {
  Reader r(body);
  SaslInitialResponse s;
  std::int32_t len = 0;
  if (!r.cstring(s.mechanism) || !r.i32(len))
    return std::unexpected(malformed("SASLInitialResponse"));
  // -1 means that the client sent no initial data; the result is then the same empty view as for a
  // length of 0.
  if (len == -1) len = 0;
  if (len < 0 || !r.take(static_cast<std::size_t>(len), s.data) || !r.at_end()) {
    return std::unexpected(malformed("SASLInitialResponse"));
  }
  return s;
}

std::expected<std::string_view, WireError> decode_password(std::string_view body) {
  Reader r(body);
  std::string_view pw;
  // A lone NUL is an empty password and succeeds; a NUL before the last byte leaves bytes over and
  // fails.
  if (!r.cstring(pw) || !r.at_end()) return std::unexpected(malformed("PasswordMessage"));
  return pw;
}

}  // namespace orvand::wire
