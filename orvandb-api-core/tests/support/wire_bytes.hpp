/*
 * Body appends fields in call order to one byte vector and returns itself, so a whole message
 * reads as one chained expression. frame then prefixes the tag and the length, and the ready-made
 * messages are built from those two. Each helper returns a vector of its own, and concat joins
 * several into one stream. Nothing checks which fields a message needs or their order, so that is
 * up to the caller.
 */
#pragma once
// Building server messages byte by byte for tests of the decoders and of the
// connection against a scripted peer.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvandb::test {

using Bytes = std::vector<std::byte>;

// The highest byte goes first: v = 258 with width 2 pushes 0x01, then 0x02. Bits above the width
// are dropped.
inline void put_be(Bytes& b, std::uint32_t v, int width) {
  for (int i = width - 1; i >= 0; --i) b.push_back(static_cast<std::byte>(v >> (8 * i)));
}

inline void put_text(Bytes& b, std::string_view s) {
  for (char c : s) b.push_back(static_cast<std::byte>(c));
}

inline void put_cstr(Bytes& b, std::string_view s) {
  put_text(b, s);
  b.push_back(std::byte{0});
}

/// A body assembled field by field.
struct Body {
  Bytes bytes;
  // The cast wraps modulo 2^32, so -1 is written as ff ff.
  Body& i16(std::int32_t v) {
    put_be(bytes, static_cast<std::uint32_t>(v), 2);
    return *this;
  }
  Body& i32(std::int64_t v) {
    put_be(bytes, static_cast<std::uint32_t>(v), 4);
    return *this;
  }
  Body& u8(int v) {
    bytes.push_back(static_cast<std::byte>(v));
    return *this;
  }
  Body& cstr(std::string_view s) {
    put_cstr(bytes, s);
    return *this;
  }
  Body& raw(std::string_view s) {
    put_text(bytes, s);
    return *this;
  }
};

/// One framed message: tag, length (itself + body), body.
inline Bytes frame(char tag, const Bytes& body = {}) {
  Bytes out;
  out.push_back(static_cast<std::byte>(tag));
  // The length counts its own four bytes but not the tag: an empty body gives 4, the one-byte body
  // of ready() gives 5.
  put_be(out, static_cast<std::uint32_t>(body.size() + 4), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline Bytes frame(char tag, const Body& body) {
  return frame(tag, body.bytes);
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes ready() {
  return frame('Z', Body{}.u8('I'));
}
inline Bytes auth_ok() {
  return frame('R', Body{}.i32(0));
}
inline Bytes error_response(std::string_view severity, std::string_view code,
                            std::string_view message) {
  // The final zero byte stands where the next field code would be and ends the field list.
  return frame('E', Body{}
                        .u8('S')
                        .cstr(severity)
                        .u8('V')
                        .cstr(severity)
                        .u8('C')
                        .cstr(code)
                        .u8('M')
                        .cstr(message)
                        .u8(0));
}
inline Bytes notice(std::string_view message) {
  return frame('N', Body{}.u8('S').cstr("NOTICE").u8('M').cstr(message).u8(0));
}

inline std::string as_string(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace orvandb::test
