/*
 * Reads values of the Thrift compact protocol from the front of a byte view, rest_, which shrinks
 * as each value is taken. The integer, string and collection readers all rest on varint(), and
 * skip() combines them to step over a value of any type without keeping it. Lengths and counts are
 * tested against the bytes left before they are used. An error does not restore the bytes already
 * consumed, so the reader should be abandoned after one.
 */
#include "thrift_compact.hpp"

#include <fmt/format.h>

namespace platform::arrow::thrift {
namespace {

// Undoes the zigzag coding, where the lowest bit holds the sign. ~(v & 1) + 1 is 0 for even input
// and all ones for odd, so 4 gives 2 and 3 gives 1 ^ ~0 = -2. The work is done unsigned to keep
// clear of signed overflow.
std::int64_t unzigzag(std::uint64_t v) {
  return static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1));
}

// Rests on Struct being the highest type number and on there being no gaps below it.
bool known(unsigned t) {
  return t <= static_cast<unsigned>(WireType::Struct);
}

}  // namespace

ArrowResult<std::uint64_t> CompactReader::varint() {
  std::uint64_t v = 0;
  // Each byte adds seven bits, the lowest first, and its top bit says that more follow: 0xAC 0x02
  // gives 44 + (2 << 7) = 300. Ten bytes are enough for 64 bits, so a tenth that still asks for
  // more is an error.
  for (int shift = 0; shift < 70; shift += 7) {
    if (rest_.empty()) return arrow_fail("truncated Thrift integer");
    const auto b = std::to_integer<unsigned>(rest_[0]);
    rest_ = rest_.subspan(1);
    v |= static_cast<std::uint64_t>(b & 0x7Fu) << shift;
    if ((b & 0x80u) == 0) return v;
  }
  return arrow_fail("overlong Thrift integer");
}

// Reads one field header. last_id is the id of the previous field in the same struct, or 0 at its
// start, because ids are normally stored as differences.
ArrowResult<FieldHeader> CompactReader::field(std::int16_t last_id) {
  if (rest_.empty()) return arrow_fail("truncated Thrift struct");
  const auto b = std::to_integer<unsigned>(rest_[0]);
  rest_ = rest_.subspan(1);
  FieldHeader h;
  const unsigned type = b & 0x0Fu;
  if (!known(type)) return arrow_fail("unknown Thrift field type");
  h.type = static_cast<WireType>(type);
  // A stop byte has no id after it, so reading on would consume bytes that follow the struct.
  if (h.type == WireType::Stop) return h;
  const unsigned delta = b >> 4;
  // The high four bits hold the step from the previous id: 0x15 after id 2 means id 3 with type
  // number 5. A step of 0 means that the full id follows as a zigzag integer.
  if (delta != 0) {
    h.id = static_cast<std::int16_t>(last_id + static_cast<std::int16_t>(delta));
  } else {
    auto id = varint();
    if (!id) return std::unexpected(id.error());
    h.id = static_cast<std::int16_t>(unzigzag(*id));
  }
  return h;
}

ArrowResult<std::int32_t> CompactReader::i32() {
  auto v = varint();
  if (!v) return std::unexpected(v.error());
  const std::int64_t s = unzigzag(*v);
  // The wire form is the same for all integer sizes, so the value is decoded in 64 bits and its
  // range tested before narrowing.
  if (s < INT32_MIN || s > INT32_MAX) return arrow_fail("Thrift i32 out of range");
  return static_cast<std::int32_t>(s);
}

ArrowResult<std::int64_t> CompactReader::i64() {
  auto v = varint();
  if (!v) return std::unexpected(v.error());
  return unzigzag(*v);
}

ArrowResult<std::int8_t> CompactReader::byte() {
  if (rest_.empty()) return arrow_fail("truncated Thrift byte");
  const auto b = static_cast<std::int8_t>(rest_[0]);
  rest_ = rest_.subspan(1);
  return b;
}

ArrowResult<std::string> CompactReader::binary() {
  auto n = varint();
  if (!n) return std::unexpected(n.error());
  // Tested before the string is built, so a corrupt length cannot cause an allocation larger than
  // the data left.
  if (*n > rest_.size())
    return arrow_fail(fmt::format("Thrift string of {} bytes past the end", *n));
  std::string out(reinterpret_cast<const char*>(rest_.data()), static_cast<std::size_t>(*n));
  rest_ = rest_.subspan(static_cast<std::size_t>(*n));
  return out;
}

ArrowResult<std::pair<WireType, std::uint32_t>> CompactReader::list() {
  if (rest_.empty()) return arrow_fail("truncated Thrift list");
  const auto b = std::to_integer<unsigned>(rest_[0]);
  rest_ = rest_.subspan(1);
  const unsigned type = b & 0x0Fu;
  if (!known(type) || type == 0) return arrow_fail("unknown Thrift list element type");
  std::uint64_t count = b >> 4;
  // Counts up to 14 fit in the high four bits, and 15 means that a varint holds the count. 0x35 is
  // three elements of type number 5; 0xF5 0x14 is twenty of them.
  if (count == 15) {
    auto n = varint();
    if (!n) return std::unexpected(n.error());
    count = *n;
  }
  // Every element takes at least one byte, except booleans in a struct.
  if (count > rest_.size())
    return arrow_fail(fmt::format("Thrift list of {} elements past the end", count));
  return std::pair{static_cast<WireType>(type), static_cast<std::uint32_t>(count)};
}

// Consumes one value of the given type. Callers pass their depth, and each nested value adds 1,
// which bounds the recursion on deeply nested input.
ArrowResult<void> CompactReader::skip(WireType type, std::uint32_t depth) {
  if (depth > max_depth_) return arrow_fail("Thrift values nest too deep");
  switch (type) {
    case WireType::True:
    case WireType::False:
    case WireType::Byte: {
      // A boolean inside a collection takes one byte; as a field it takes none,
      // and callers skip fields by their header type, which holds the value.
      auto b = byte();
      if (!b) return std::unexpected(b.error());
      return {};
    }
    case WireType::I16:
    case WireType::I32:
    case WireType::I64: {
      auto v = varint();
      if (!v) return std::unexpected(v.error());
      return {};
    }
    case WireType::Double:
      if (rest_.size() < 8) return arrow_fail("truncated Thrift double");
      rest_ = rest_.subspan(8);
      return {};
    case WireType::Binary: {
      auto n = varint();
      if (!n) return std::unexpected(n.error());
      if (*n > rest_.size()) return arrow_fail("Thrift string past the end");
      rest_ = rest_.subspan(static_cast<std::size_t>(*n));
      return {};
    }
    case WireType::List:
    case WireType::Set: {
      auto l = list();
      if (!l) return std::unexpected(l.error());
      for (std::uint32_t i = 0; i < l->second; ++i) {
        if (auto ok = skip(l->first, depth + 1); !ok) return ok;
      }
      return {};
    }
    case WireType::Map: {
      auto n = varint();
      if (!n) return std::unexpected(n.error());
      // An empty map is stored as the zero count alone. Reading a type byte here would take the
      // first byte of whatever follows.
      if (*n == 0) return {};
      if (*n > rest_.size()) return arrow_fail("Thrift map past the end");
      auto kv = byte();
      if (!kv) return std::unexpected(kv.error());
      // One byte gives both types, the key's in the high four bits and the value's in the low
      // four.
      const auto k = static_cast<unsigned>(static_cast<std::uint8_t>(*kv)) >> 4;
      const auto v = static_cast<unsigned>(static_cast<std::uint8_t>(*kv)) & 0x0Fu;
      if (!known(k) || !known(v) || k == 0 || v == 0) return arrow_fail("unknown Thrift map types");
      for (std::uint64_t i = 0; i < *n; ++i) {
        if (auto ok = skip(static_cast<WireType>(k), depth + 1); !ok) return ok;
        if (auto ok = skip(static_cast<WireType>(v), depth + 1); !ok) return ok;
      }
      return {};
    }
    case WireType::Struct: {
      // Field ids count from 0 again in every struct, so a nested struct keeps its own last id.
      std::int16_t last = 0;
      while (true) {
        auto h = field(last);
        if (!h) return std::unexpected(h.error());
        if (h->type == WireType::Stop) return {};
        last = h->id;
        // The header type already holds the boolean's value. Calling skip() would take a byte that
        // belongs to the next field.
        if (h->type == WireType::True || h->type == WireType::False) continue;
        if (auto ok = skip(h->type, depth + 1); !ok) return ok;
      }
    }
    case WireType::Stop:
      return arrow_fail("unexpected Thrift stop");
  }
  return arrow_fail("unknown Thrift type");
}

}  // namespace platform::arrow::thrift
