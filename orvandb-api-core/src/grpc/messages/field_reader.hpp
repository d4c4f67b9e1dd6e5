/*
 * Reading works on a Reader, a cursor that each successful read moves forward. read_key gives a
 * field number and wire type, and the type is then passed to the value reader, which refuses a
 * mismatch before it touches the bytes. The low-level readers return std::expected, while the
 * field readers fill a reference and return an Err that is empty on success. Errors start with an
 * empty path and gain levels through at as they are returned.
 */
#pragma once
// The Protobuf wire format read field by field: varints, keys, lengths,
// scalars, strings and bytes, and the skipping of unknown fields. Each
// failure is a DecodeError whose path names the field it was met in.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "codec_wire.hpp"
#include "orvandb/core/grpc/codec.hpp"

namespace orvandb::core::grpc::decoding {

using wire::WireType;

using Err = std::optional<DecodeError>;

inline DecodeError error(std::string description) {
  return DecodeError{std::move(description), {}};
}

// Adds the level of the failing field to an error on its way out.
inline Err at(Err e, std::string_view message, std::string_view field) {
  // Appends, so the innermost field stays first in the path. A success passes through untouched.
  if (e) e->path.push_back(fmt::format("{}.{}", message, field));
  return e;
}

// Holds a reference, so the SharedBytes must outlive it. pos must never pass the end: remaining()
// subtracts unsigned values and would wrap to a huge count.
struct Reader {
  const SharedBytes& input;
  std::size_t pos = 0;

  [[nodiscard]] std::size_t end() const { return input.size(); }
  [[nodiscard]] std::size_t remaining() const { return input.size() - pos; }
};

// Gathers seven bits a byte, lowest first: 0xAC 0x02 gives 0x2C + (2 << 7) = 300. Input that ends
// too early and a varint that runs too long both end in the same error.
inline std::expected<std::uint64_t, DecodeError> read_varint(Reader& r) {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (r.pos >= r.end()) break;
    const auto b = static_cast<std::uint8_t>(r.input.data()[r.pos++]);
    // Nine bytes supply 63 bits, so the tenth has room for just one more.
    if (i == 9 && b > 1) break;  // more than 64 bits
    v |= std::uint64_t{b & 0x7fu} << (7 * i);
    if (b < 0x80) return v;
  }
  return std::unexpected(error("invalid varint"));
}

struct Key {
  std::uint32_t field;
  WireType type;
};

// Splits a key into its low three bits and the rest: 0x22 is type 2, field 4. The 32-bit cap keeps
// field numbers below 2^29, and the check against 5 makes the cast to WireType land on a named
// value.
inline std::expected<Key, DecodeError> read_key(Reader& r) {
  auto v = read_varint(r);
  if (!v) return std::unexpected(std::move(v).error());
  if (*v > 0xFFFFFFFFu) return std::unexpected(error(fmt::format("invalid key value: {}", *v)));
  const auto type = static_cast<std::uint8_t>(*v & 7);
  if (type > 5) return std::unexpected(error(fmt::format("invalid wire type value: {}", type)));
  const auto field = static_cast<std::uint32_t>(*v >> 3);
  if (field < 1) return std::unexpected(error("invalid tag value: 0"));
  return Key{field, static_cast<WireType>(type)};
}

DecodeError wire_type_error(WireType expected, WireType actual);

inline Err check_wire_type(WireType expected, WireType actual) {
  if (expected == actual) return std::nullopt;
  return wire_type_error(expected, actual);
}

inline std::expected<std::size_t, DecodeError> read_length(Reader& r) {
  auto len = read_varint(r);
  if (!len) return std::unexpected(std::move(len).error());
  // After this check r.pos plus the length stays within the input, so callers can slice or add
  // without checking again.
  if (*len > r.remaining()) return std::unexpected(error("buffer underflow"));
  return static_cast<std::size_t>(*len);
}

Err skip_field(Reader& r, WireType type, std::uint32_t field, int budget);

inline Err read_u64(Reader& r, WireType type, std::uint64_t& value) {
  if (auto e = check_wire_type(WireType::Varint, type)) return e;
  auto v = read_varint(r);
  if (!v) return std::move(v).error();
  value = *v;
  return std::nullopt;
}

inline Err read_i64(Reader& r, WireType type, std::int64_t& value) {
  std::uint64_t v = 0;
  if (auto e = read_u64(r, type, v)) return e;
  value = static_cast<std::int64_t>(v);
  return std::nullopt;
}

inline Err read_i32(Reader& r, WireType type, std::int32_t& value) {
  std::uint64_t v = 0;
  if (auto e = read_u64(r, type, v)) return e;
  // Keeps the low 32 bits, which undoes the sign extension: ten bytes of -1 come back as -1.
  // Higher bits are dropped without an error.
  value = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return std::nullopt;
}

inline Err read_bool(Reader& r, WireType type, bool& value) {
  std::uint64_t v = 0;
  if (auto e = read_u64(r, type, v)) return e;
  // Any nonzero varint counts as true, not just 1.
  value = v != 0;
  return std::nullopt;
}

Err read_f64(Reader& r, WireType type, double& value);
Err read_bytes(Reader& r, WireType type, SharedBytes& value);
Err read_string(Reader& r, WireType type, std::string& value);
// Packed (one length-delimited run) or one varint per occurrence.
Err read_repeated_i32(Reader& r, WireType type, std::vector<std::int32_t>& values);

}  // namespace orvandb::core::grpc::decoding
