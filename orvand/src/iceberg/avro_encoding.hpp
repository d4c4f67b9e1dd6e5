#pragma once
// The pieces of Avro's binary encoding that writing and reading share: the
// container magic, the sync marker's size and the zig-zag variable-length
// integers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvand::iceberg::avro {

/// The first four bytes of every object-container file.
inline constexpr std::string_view kMagic{"Obj\x01", 4};
inline constexpr std::size_t kSyncSize = 16;
/// A long never takes more than ten base-128 groups.
inline constexpr std::size_t kMaxVarintBytes = 10;

/// Appends `v` zig-zag encoded in base-128 groups, low group first.
inline void append_long(std::string& out, std::int64_t v) {
  auto u = (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
  while (u >= 0x80) {
    out.push_back(static_cast<char>((u & 0x7F) | 0x80));
    u >>= 7;
  }
  out.push_back(static_cast<char>(u));
}

/// Reads one long at `pos` and advances it; nothing when the bytes end
/// first or the groups run past ten.
inline std::optional<std::int64_t> read_long(std::string_view in, std::size_t& pos) {
  std::uint64_t u = 0;
  for (std::size_t i = 0; i < kMaxVarintBytes; ++i) {
    if (pos >= in.size()) return std::nullopt;
    const auto b = static_cast<std::uint8_t>(in[pos++]);
    u |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
  }
  return std::nullopt;
}

}  // namespace orvand::iceberg::avro
