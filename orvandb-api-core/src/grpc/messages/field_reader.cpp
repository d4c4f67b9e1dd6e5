/*
 * These readers share one pattern: check the wire type, check that enough bytes remain, then take
 * the value and move r.pos past it. An empty Err means success. After an error the position is not
 * restored, so the caller has to give up on the buffer instead of reading on. Unknown fields go
 * through skip_field, which moves past a value by its wire type alone.
 */
#include "field_reader.hpp"

#include <bit>

#include "platform/text/utf8.hpp"

namespace orvandb::core::grpc::decoding {
namespace {

std::string_view wire_name(WireType type) {
  switch (type) {
    case WireType::Varint:
      return "Varint";
    case WireType::SixtyFourBit:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  // Not reached for a key from read_key, which refuses wire types above 5.
  return "?";
}

}  // namespace

DecodeError wire_type_error(WireType expected, WireType actual) {
  return error(
      fmt::format("invalid wire type: {} (expected {})", wire_name(actual), wire_name(expected)));
}

// The field number matters only for groups, whose end tag must repeat it. The budget is checked
// before the type, so at budget 0 even an unknown varint fails, while known scalar fields can
// still be read.
Err skip_field(Reader& r, WireType type, std::uint32_t field, int budget) {
  if (budget <= 0) return error("recursion limit reached");
  // Bytes still to jump over after the switch. It stays 0 for varints and groups, which are
  // consumed while being read.
  std::uint64_t len = 0;
  switch (type) {
    case WireType::Varint:
      if (auto v = read_varint(r); !v) return std::move(v).error();
      break;
    case WireType::ThirtyTwoBit:
      len = 4;
      break;
    case WireType::SixtyFourBit:
      len = 8;
      break;
    case WireType::LengthDelimited: {
      auto v = read_varint(r);
      if (!v) return std::move(v).error();
      len = *v;
      break;
    }
    case WireType::StartGroup:
      // A group has no length, so its fields are skipped one by one until its end tag. Each nested
      // level takes one off the budget, which bounds the recursion.
      while (true) {
        auto k = read_key(r);
        if (!k) return std::move(k).error();
        if (k->type == WireType::EndGroup) {
          if (k->field != field) return error("unexpected end group tag");
          break;
        }
        if (auto e = skip_field(r, k->type, k->field, budget - 1)) return e;
      }
      break;
    case WireType::EndGroup:
      return error("unexpected end group tag");
  }
  // Compared in 64 bits before the cast, so an oversized length cannot be cut down to one that
  // fits.
  if (len > r.remaining()) return error("buffer underflow");
  r.pos += static_cast<std::size_t>(len);
  return std::nullopt;
}

Err read_f64(Reader& r, WireType type, double& value) {
  if (auto e = check_wire_type(WireType::SixtyFourBit, type)) return e;
  if (r.remaining() < 8) return error("buffer underflow");
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) {
    // Builds the value from little-endian bytes without depending on the host's byte order or on
    // alignment.
    bits |= std::uint64_t{static_cast<std::uint8_t>(r.input.data()[r.pos + i])} << (8 * i);
  }
  r.pos += 8;
  value = std::bit_cast<double>(bits);
  return std::nullopt;
}

Err read_bytes(Reader& r, WireType type, SharedBytes& value) {
  if (auto e = check_wire_type(WireType::LengthDelimited, type)) return e;
  auto len = read_length(r);
  if (!len) return std::move(len).error();
  // read_length has already checked that the slice lies inside the input.
  value = r.input.slice(r.pos, *len);
  r.pos += *len;
  return std::nullopt;
}

Err read_string(Reader& r, WireType type, std::string& value) {
  if (auto e = check_wire_type(WireType::LengthDelimited, type)) return e;
  auto len = read_length(r);
  if (!len) return std::move(len).error();
  const auto bytes = r.input.bytes().subspan(r.pos, *len);
  r.pos += *len;
  if (!platform::utf8::is_valid(bytes)) {
    // Text that fails the check leaves value empty; the earlier errors leave it as it was.
    value.clear();
    return error("invalid string value: data is not UTF-8 encoded");
  }
  value.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return std::nullopt;
}

// Packed (one length-delimited run) or one varint per occurrence.
Err read_repeated_i32(Reader& r, WireType type, std::vector<std::int32_t>& values) {
  if (type == WireType::LengthDelimited) {
    auto len = read_length(r);
    if (!len) return std::move(len).error();
    const std::size_t limit = r.pos + *len;
    while (r.pos < limit) {
      auto v = read_varint(r);
      if (!v) return std::move(v).error();
      values.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(*v)));
    }
    // read_varint is bounded by the whole input, not by this run, so the last varint can cross the
    // limit. A run of length 1 holding 0x96 0x01 ends one byte too far and is refused.
    if (r.pos != limit) return error("delimited length exceeded");
    return std::nullopt;
  }
  std::int32_t v = 0;
  if (auto e = read_i32(r, type, v)) return e;
  values.push_back(v);
  return std::nullopt;
}

}  // namespace orvandb::core::grpc::decoding
