#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/arrow/error.hpp"

namespace platform::arrow::thrift {

enum class WireType : std::uint8_t {
  Stop = 0,
  True = 1,
  False = 2,
  Byte = 3,
  I16 = 4,
  I32 = 5,
  I64 = 6,
  Double = 7,
  Binary = 8,
  List = 9,
  Set = 10,
  Map = 11,
  Struct = 12,
};

struct FieldHeader {
  WireType type = WireType::Stop;
  std::int16_t id = 0;
};

/// A reader of the Thrift compact protocol over bytes in memory. Every read
/// is bounds-checked; strings and collections are capped; nesting is capped
/// when skipping.
class CompactReader {
 public:
  explicit CompactReader(std::span<const std::byte> bytes, std::uint32_t max_depth = 64)
      : rest_(bytes), max_depth_(max_depth) {}

  /// The next field header of the current struct (type Stop at its end).
  /// `last_id` is the id of the previous field (0 at the start of a struct).
  ArrowResult<FieldHeader> field(std::int16_t last_id);
  ArrowResult<std::int32_t> i32();
  ArrowResult<std::int64_t> i64();
  ArrowResult<std::int8_t> byte();
  ArrowResult<std::string> binary();
  /// A list header: element type and count (capped by the bytes left).
  ArrowResult<std::pair<WireType, std::uint32_t>> list();
  /// Skips one value of the given type, nested values included.
  ArrowResult<void> skip(WireType type, std::uint32_t depth = 0);

  [[nodiscard]] std::size_t remaining() const noexcept { return rest_.size(); }

 private:
  ArrowResult<std::uint64_t> varint();
  std::span<const std::byte> rest_;
  std::uint32_t max_depth_;
};

}  // namespace platform::arrow::thrift
