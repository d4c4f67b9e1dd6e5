/*
 * Encodes the messages a client sends in the PostgreSQL wire protocol. Apart from the startup and
 * cancel requests, a message is a tag byte, a big-endian 32-bit length and a body. The length is
 * computed before the body is written and counts its own four bytes but not the tag, so the
 * constant in each sum must match the fields put after it. Messages are appended to the caller's
 * buffer, except that copy_data_header and cancel_request return fixed arrays.
 */
#include "orvandb/core/protocol/message/frontend.hpp"

#include <cstring>

#include "orvandb/core/protocol/codes.hpp"

namespace orvandb::core::protocol::frontend {

namespace {

void put_u8(Buffer& b, std::uint8_t v) {
  b.push_back(static_cast<std::byte>(v));
}

void put_i16(Buffer& b, std::int16_t v) {
  // The shift works on the unsigned form, high byte first: 258 goes out as 01 02.
  auto u = static_cast<std::uint16_t>(v);
  b.push_back(static_cast<std::byte>(u >> 8));
  b.push_back(static_cast<std::byte>(u));
}

void put_i32(Buffer& b, std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  b.push_back(static_cast<std::byte>(u >> 24));
  b.push_back(static_cast<std::byte>(u >> 16));
  b.push_back(static_cast<std::byte>(u >> 8));
  b.push_back(static_cast<std::byte>(u));
}

void put_bytes(Buffer& b, Bytes data) {
  b.insert(b.end(), data.begin(), data.end());
}

// The closing zero is a byte that the length sums must count once for each string written this
// way.
void put_cstr(Buffer& b, std::string_view s) {
  put_bytes(b, as_bytes(s));
  b.push_back(std::byte{0});
}

void put_header(Buffer& b, char tag, std::size_t length) {
  put_u8(b, static_cast<std::uint8_t>(tag));
  put_i32(b, static_cast<std::int32_t>(length));
}

}  // namespace

void startup_message(const StartupParams& params, Buffer& buf) {
  // The buffer may already hold other messages, so the position is kept; the length is unknown
  // until the parameters are written, and four zero bytes hold its place.
  std::size_t start = buf.size();
  put_i32(buf, 0);
  put_i32(buf, kProtocolVersion3);
  for (const auto& [key, value] : params) {
    put_cstr(buf, key);
    put_cstr(buf, value);
  }
  // A lone zero where the next key would begin ends the parameter list.
  buf.push_back(std::byte{0});
  auto len = static_cast<std::uint32_t>(buf.size() - start);
  // Filled in by index, since appending may have moved the buffer's storage.
  buf[start] = static_cast<std::byte>(len >> 24);
  buf[start + 1] = static_cast<std::byte>(len >> 16);
  buf[start + 2] = static_cast<std::byte>(len >> 8);
  buf[start + 3] = static_cast<std::byte>(len);
}

void password_message(std::string_view password, Buffer& buf) {
  // Five is the length field's four bytes plus the closing zero, so a 6-byte password gives 11.
  put_header(buf, tag::kPasswordMessage, password.size() + 5);
  put_cstr(buf, password);
}

void sasl_initial_response(std::string_view mechanism, Bytes data, Buffer& buf) {
  // Nine is the length field, the zero after the mechanism and the four-byte data size.
  put_header(buf, tag::kPasswordMessage, mechanism.size() + data.size() + 9);
  put_cstr(buf, mechanism);
  put_i32(buf, static_cast<std::int32_t>(data.size()));
  put_bytes(buf, data);
}

void sasl_response(Bytes data, Buffer& buf) {
  // The data has no size or terminator of its own; the receiver finds its end from the header's
  // length.
  put_header(buf, tag::kPasswordMessage, data.size() + 4);
  put_bytes(buf, data);
}

void query(std::string_view sql, Buffer& buf) {
  put_header(buf, tag::kQuery, sql.size() + 5);
  put_cstr(buf, sql);
}

void parse(std::string_view statement, std::string_view sql, std::span<const std::uint32_t> types,
           Buffer& buf) {
  // Eight covers the length field, two closing zeros and the two-byte type count.
  put_header(buf, tag::kParse, statement.size() + sql.size() + 4 * types.size() + 8);
  put_cstr(buf, statement);
  put_cstr(buf, sql);
  put_i16(buf, static_cast<std::int16_t>(types.size()));
  for (auto t : types) put_i32(buf, static_cast<std::int32_t>(t));
}

void bind(std::string_view portal, std::string_view statement,
          std::span<const std::int16_t> param_formats, std::span<const std::optional<Bytes>> values,
          std::span<const std::int16_t> result_formats, Buffer& buf) {
  // Twelve is the length field, two closing zeros and three two-byte counts.
  std::size_t length =
      12 + portal.size() + statement.size() + 2 * param_formats.size() + 2 * result_formats.size();
  // A NULL value still takes four bytes, for its size field.
  for (const auto& v : values) length += 4 + (v ? v->size() : 0);
  put_header(buf, tag::kBind, length);
  put_cstr(buf, portal);
  put_cstr(buf, statement);
  put_i16(buf, static_cast<std::int16_t>(param_formats.size()));
  for (auto f : param_formats) put_i16(buf, f);
  put_i16(buf, static_cast<std::int16_t>(values.size()));
  for (const auto& v : values) {
    if (!v) {
      // A size of -1 marks NULL and no bytes follow; an empty value is sent with size 0 instead.
      put_i32(buf, -1);
    } else {
      put_i32(buf, static_cast<std::int32_t>(v->size()));
      put_bytes(buf, *v);
    }
  }
  put_i16(buf, static_cast<std::int16_t>(result_formats.size()));
  for (auto f : result_formats) put_i16(buf, f);
}

void describe(char kind, std::string_view name, Buffer& buf) {
  // Six is the length field, the kind byte and the closing zero.
  put_header(buf, tag::kDescribe, name.size() + 6);
  put_u8(buf, static_cast<std::uint8_t>(kind));
  put_cstr(buf, name);
}

void execute(std::string_view portal, std::int32_t max_rows, Buffer& buf) {
  put_header(buf, tag::kExecute, portal.size() + 9);
  put_cstr(buf, portal);
  put_i32(buf, max_rows);
}

void sync(Buffer& buf) {
  put_header(buf, tag::kSync, 4);
}

void close(char kind, std::string_view name, Buffer& buf) {
  put_header(buf, tag::kClose, name.size() + 6);
  put_u8(buf, static_cast<std::uint8_t>(kind));
  put_cstr(buf, name);
}

void copy_done(Buffer& buf) {
  put_header(buf, tag::kCopyDone, 4);
}

void copy_fail(std::string_view message, Buffer& buf) {
  put_header(buf, tag::kCopyFail, message.size() + 5);
  put_cstr(buf, message);
}

// Builds only the five header bytes, so the payload is not copied here. An oversized payload gives
// nullopt before its size is narrowed to 32 bits.
std::optional<std::array<std::byte, 5>> copy_data_header(std::uint64_t payload_size) {
  if (payload_size > kMaxCopyDataPayload) return std::nullopt;
  auto len = static_cast<std::uint32_t>(payload_size + 4);
  return std::array<std::byte, 5>{static_cast<std::byte>(tag::kCopyData),
                                  static_cast<std::byte>(len >> 24),
                                  static_cast<std::byte>(len >> 16),
                                  static_cast<std::byte>(len >> 8), static_cast<std::byte>(len)};
}

std::array<std::byte, 16> cancel_request(std::int32_t process_id, std::int32_t secret_key) {
  Buffer b;
  b.reserve(16);
  // This request has no tag byte: its four 32-bit fields, this length included, make the 16 bytes
  // that the memcpy below relies on.
  put_i32(b, 16);
  put_i32(b, kCancelRequestCode);
  put_i32(b, process_id);
  put_i32(b, secret_key);
  std::array<std::byte, 16> out{};
  std::memcpy(out.data(), b.data(), 16);
  return out;
}

}  // namespace orvandb::core::protocol::frontend
