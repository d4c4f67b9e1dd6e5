#pragma once
// The bytes both ways of writing rows share: a cell's length word, a row's
// bit in a validity mask and the text of an engine string. Private to the
// row encoder's files.

#include <duckdb.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wire/out_buffer.hpp"

namespace orvand::encode::cells {

static_assert(std::endian::native == std::endian::little,
              "cell payloads are written in host order");

// Bytes a fixed-size cell can take at most, length word included (text
// forms of numbers, dates and timestamps stay below 64 bytes).
constexpr std::size_t kMaxFixedCell = 4 + 64;

inline void put_len(char* p, std::int32_t v) {
  wire::OutBuffer::put_be32(p, static_cast<std::uint32_t>(v));
}

inline std::string_view string_of(const duckdb_string_t& s) {
  std::uint32_t len = s.value.inlined.length;
  if (len <= 12) return {s.value.inlined.inlined, len};
  return {s.value.pointer.ptr, len};
}

inline bool valid(const std::uint64_t* validity, idx_t row) {
  return validity == nullptr || ((validity[row >> 6] >> (row & 63)) & 1) != 0;
}

// A bytea value in its text form: "\x" and two hex digits a byte, written
// at p (2 + 2 * bytes.size() bytes).
inline void put_hex(char* p, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  p[0] = '\\';
  p[1] = 'x';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    p[2 + 2 * i] = kHex[b >> 4];
    p[3 + 2 * i] = kHex[b & 15];
  }
}

}  // namespace orvand::encode::cells
