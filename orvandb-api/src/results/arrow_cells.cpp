/*
 * Turns one cell of an Arrow array into a C++ value, and an Arrow column type into the SQL type it
 * is reported as. Each reader first asks whether the row is NULL, then adds the array's offset to
 * the row, checks that the bytes lie inside the buffer, and copies them out. Cells that are
 * malformed or of an unsupported type come back as nothing, or as NULL from the general decoder,
 * which leans on the narrower readers for text, decimals, day dates and timestamps. No state is
 * kept between calls.
 */
#include "arrow_cells.hpp"

#include <cstring>
#include <limits>

#include "orvandb/core/types/special.hpp"
#include "platform/text/utf8.hpp"

namespace orvandb::arrow_cells {

namespace {

using core::types::Int128;
using core::types::Numeric;
using core::types::SqlType;
using Kind = SqlType::Kind;

// Copies the bytes with memcpy because the buffer need not be aligned for T. It checks no bounds,
// so callers run holds() with the same index and width first.
template <class T>
T load(const pa::Buffer& buffer, std::size_t index) noexcept {
  T v;
  std::memcpy(&v, buffer.data + index * sizeof(T), sizeof(T));
  return v;
}

// Whether `count` values of `width` bytes from `index` lie inside buffer `b`.
bool holds(const pa::ArrayData& array, std::size_t b, std::size_t index, std::size_t width,
           std::size_t count = 1) noexcept {
  // Comparing in whole elements avoids a multiplication that could overflow. Two 4-byte offsets
  // from index 5 need 5 + 2 <= size / 4, so at least 28 bytes.
  if (array.buffers.size() <= b) return false;
  const auto& buffer = array.buffers[b];
  if (!buffer.present()) return false;
  return index + count <= buffer.size / width;
}

// A sliced array shares its parent's buffers and starts at `offset`: with offset 3, row 2 is
// element 5. Every buffer access must use this index, not the row.
std::size_t physical(const pa::ArrayData& array, std::size_t row) noexcept {
  return static_cast<std::size_t>(array.offset) + row;
}

// Arrow packs bits from the least significant end: index 10 is bit 2 of byte 1. The caller must
// have checked that the byte exists.
bool bit_at(const pa::Buffer& bits, std::size_t index) noexcept {
  return (std::to_integer<unsigned>(bits.data[index / 8]) >> (index % 8)) & 1u;
}

// Wrapping arithmetic: an extreme value stays defined behaviour.
std::int64_t micros_of(std::int64_t value, pa::TimeUnit unit) noexcept {
  const auto raw = static_cast<std::uint64_t>(value);
  switch (unit) {
    case pa::TimeUnit::Second:
      return static_cast<std::int64_t>(raw * 1'000'000u);
    case pa::TimeUnit::Milli:
      return static_cast<std::int64_t>(raw * 1000u);
    case pa::TimeUnit::Micro:
      return value;
    case pa::TimeUnit::Nano:
      // Division cannot overflow here, so it stays signed; 1,999 ns gives 1, the rest being
      // dropped.
      return value / 1000;
  }
  return value;
}

}  // namespace

SqlType sql_type_of(const pa::DataType& type) {
  switch (type.id) {
    case pa::TypeId::Boolean:
      return SqlType(Kind::Bool);
    case pa::TypeId::Int:
      // Signedness plays no part in the choice: 8- and 16-bit integers both become SmallInt.
      if (type.bit_width <= 16) return SqlType(Kind::SmallInt);
      if (type.bit_width == 32) return SqlType(Kind::Int);
      return SqlType(Kind::BigInt);
    case pa::TypeId::FloatingPoint:
      return type.float_precision == pa::FloatPrecision::Double ? SqlType(Kind::Double)
                                                                : SqlType(Kind::Real);
    case pa::TypeId::Timestamp:
      // Whether a timezone is present decides the type; its text is not looked at.
      return type.timezone ? SqlType(Kind::TimestampTz) : SqlType(Kind::Timestamp);
    case pa::TypeId::Date:
      return SqlType(Kind::Date);
    case pa::TypeId::Time:
      return SqlType(Kind::Time);
    case pa::TypeId::Interval:
      return SqlType(Kind::Interval);
    case pa::TypeId::Binary:
    case pa::TypeId::LargeBinary:
      return SqlType(Kind::Bytea);
    case pa::TypeId::Decimal:
      // Other decimal widths are reported as text, and decimal_at() yields nothing for them. A
      // negative scale is raised to 0 before the cast, which would otherwise turn it into a huge
      // unsigned number.
      if (type.bit_width == 128 || type.bit_width == 256) {
        return SqlType::numeric_unchecked(static_cast<std::uint32_t>(type.precision),
                                          static_cast<std::uint32_t>(std::max(type.scale, 0)));
      }
      return SqlType(Kind::Text);
    default:
      return SqlType(Kind::Text);
  }
}

bool is_null(const pa::ArrayData& array, std::size_t row) noexcept {
  // Arrow may leave out the validity bitmap when a column has no NULLs, so a missing one means
  // every row has a value.
  if (array.null_count == 0 || array.buffers.empty() || !array.buffers[0].present()) return false;
  const std::size_t index = physical(array, row);
  // A row beyond the end of the bitmap counts as NULL, which keeps bit_at() inside the buffer.
  if (index / 8 >= array.buffers[0].size) return true;
  // A set bit marks a value that is present, hence the negation.
  return !bit_at(array.buffers[0], index);
}

// Buffer 1 holds offsets and buffer 2 the characters; a row spans from its own offset to the next
// one. With offsets 0, 3, 3, 8, row 0 is bytes 0 to 3, row 1 is empty and row 2 is bytes 3 to 8.
// The bytes are not checked to be UTF-8; value_at() does that itself.
std::optional<std::string_view> text_at(const pa::DataType& type, const pa::ArrayData& array,
                                        std::size_t row) noexcept {
  if (is_null(array, row)) return std::nullopt;
  const std::size_t index = physical(array, row);
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  if (type.id == pa::TypeId::Utf8) {
    if (!holds(array, 1, index, 4, 2)) return std::nullopt;
    const auto b = load<std::int32_t>(array.buffers[1], index);
    const auto e = load<std::int32_t>(array.buffers[1], index + 1);
    // Checked while still signed: after the cast below, a negative offset would be a huge
    // position.
    if (b < 0 || e < b) return std::nullopt;
    begin = static_cast<std::uint64_t>(b);
    end = static_cast<std::uint64_t>(e);
  } else if (type.id == pa::TypeId::LargeUtf8) {
    if (!holds(array, 1, index, 8, 2)) return std::nullopt;
    const auto b = load<std::int64_t>(array.buffers[1], index);
    const auto e = load<std::int64_t>(array.buffers[1], index + 1);
    if (b < 0 || e < b) return std::nullopt;
    begin = static_cast<std::uint64_t>(b);
    end = static_cast<std::uint64_t>(e);
  } else {
    return std::nullopt;
  }
  // Returns before the character buffer is examined, since a column of only empty strings may come
  // without one.
  if (end == begin) return std::string_view{};
  if (array.buffers.size() < 3 || !array.buffers[2].present() || end > array.buffers[2].size) {
    return std::nullopt;
  }
  return std::string_view(reinterpret_cast<const char*>(array.buffers[2].data + begin),
                          static_cast<std::size_t>(end - begin));
}

std::optional<std::int64_t> integer_at(const pa::DataType& type, const pa::ArrayData& array,
                                       std::size_t row) noexcept {
  if (is_null(array, row)) return std::nullopt;
  const std::size_t index = physical(array, row);
  switch (type.id) {
    case pa::TypeId::Int:
      // Unsigned integers are refused here; value_at() decodes them on its own path.
      if (!type.is_signed) return std::nullopt;
      switch (type.bit_width) {
        case 16:
          if (!holds(array, 1, index, 2)) return std::nullopt;
          return load<std::int16_t>(array.buffers[1], index);
        case 32:
          if (!holds(array, 1, index, 4)) return std::nullopt;
          return load<std::int32_t>(array.buffers[1], index);
        case 64:
          if (!holds(array, 1, index, 8)) return std::nullopt;
          return load<std::int64_t>(array.buffers[1], index);
        default:
          return std::nullopt;
      }
    case pa::TypeId::Date:
      // Dates stored in milliseconds yield nothing, so value_at() reads those directly.
      if (type.date_unit != pa::DateUnit::Day || !holds(array, 1, index, 4)) return std::nullopt;
      return load<std::int32_t>(array.buffers[1], index);
    case pa::TypeId::Timestamp:
      if (!holds(array, 1, index, 8)) return std::nullopt;
      return load<std::int64_t>(array.buffers[1], index);
    default:
      return std::nullopt;
  }
}

std::optional<Numeric> decimal_at(const pa::DataType& type, const pa::ArrayData& array,
                                  std::size_t row) noexcept {
  // Numeric takes its scale as one unsigned byte, so anything outside 0 to 255 is turned away
  // before the cast.
  if (type.id != pa::TypeId::Decimal || type.scale < 0 || type.scale > 255) return std::nullopt;
  if (is_null(array, row)) return std::nullopt;
  const std::size_t index = physical(array, row);
  const auto scale = static_cast<std::uint8_t>(type.scale);
  if (type.bit_width == 128) {
    if (!holds(array, 1, index, 16)) return std::nullopt;
    Int128 v;
    std::memcpy(&v, array.buffers[1].data + index * 16, 16);
    return Numeric{v, scale};
  }
  if (type.bit_width == 256) {
    if (!holds(array, 1, index, 32)) return std::nullopt;
    Int128 low;
    Int128 high;
    std::memcpy(&low, array.buffers[1].data + index * 32, 16);
    std::memcpy(&high, array.buffers[1].data + index * 32 + 16, 16);
    // The value fits in 128 bits only if the upper half merely repeats the sign of the lower. For
    // -5 the halves are low -5 and high -1, which passes; 2^127 has a negative low half with high
    // 0 and is rejected.
    if (high != (low < 0 ? Int128{-1} : Int128{0})) return std::nullopt;
    return Numeric{low, scale};
  }
  return std::nullopt;
}

core::types::Value value_at(const pa::Field& field, const pa::ArrayData& array,
                            std::size_t row) noexcept {
  using core::types::Null;
  const pa::DataType& type = field.type;
  // A dictionary-encoded array stores indices into its dictionary, so decoding them as values of
  // the field's type would give wrong data.
  if (field.dictionary || is_null(array, row)) return Null{};
  const std::size_t index = physical(array, row);
  switch (type.id) {
    case pa::TypeId::Boolean:
      // Booleans are packed eight to a byte, so the bound is checked on the byte: row 10 needs
      // byte 1 to exist.
      if (!holds(array, 1, index / 8, 1)) return Null{};
      return bit_at(array.buffers[1], index);
    case pa::TypeId::Int: {
      const auto width = static_cast<std::size_t>(type.bit_width / 8);
      if ((width != 1 && width != 2 && width != 4 && width != 8) || !holds(array, 1, index, width))
        return Null{};
      const pa::Buffer& b = array.buffers[1];
      if (type.is_signed) {
        switch (width) {
          case 1:
            return static_cast<std::int64_t>(load<std::int8_t>(b, index));
          case 2:
            return static_cast<std::int64_t>(load<std::int16_t>(b, index));
          case 4:
            return static_cast<std::int64_t>(load<std::int32_t>(b, index));
          default:
            return load<std::int64_t>(b, index);
        }
      }
      std::uint64_t v = 0;
      switch (width) {
        case 1:
          v = load<std::uint8_t>(b, index);
          break;
        case 2:
          v = load<std::uint16_t>(b, index);
          break;
        case 4:
          v = load<std::uint32_t>(b, index);
          break;
        default:
          v = load<std::uint64_t>(b, index);
      }
      // Only 64-bit unsigned values can get this far. 2^63 does not fit a signed 64-bit integer,
      // so it is returned as a Numeric of scale 0 instead of turning negative.
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Numeric{static_cast<Int128>(v), 0};
      }
      return static_cast<std::int64_t>(v);
    }
    case pa::TypeId::FloatingPoint:
      if (type.float_precision == pa::FloatPrecision::Double) {
        if (!holds(array, 1, index, 8)) return Null{};
        return load<double>(array.buffers[1], index);
      }
      if (type.float_precision == pa::FloatPrecision::Single) {
        if (!holds(array, 1, index, 4)) return Null{};
        return static_cast<double>(load<float>(array.buffers[1], index));
      }
      return Null{};
    case pa::TypeId::Decimal: {
      auto v = decimal_at(type, array, row);
      if (v) return *v;
      return Null{};
    }
    case pa::TypeId::Date: {
      if (type.date_unit == pa::DateUnit::Day) {
        auto days = integer_at(type, array, row);
        if (!days) return Null{};
        // Arrow counts days from 1970-01-01, and this shifts the start to 2000-01-01: a stored
        // 10,957 becomes 0, and a stored 0 becomes -10,957.
        return core::types::Date{static_cast<std::int32_t>(*days - 10'957)};
      }
      if (!holds(array, 1, index, 8)) return Null{};
      const auto ms = load<std::int64_t>(array.buffers[1], index);
      // Milliseconds are first reduced to days: 946,684,800,000 / 86,400,000 is 10,957, which
      // becomes day 0.
      return core::types::Date{static_cast<std::int32_t>(ms / 86'400'000 - 10'957)};
    }
    case pa::TypeId::Timestamp: {
      auto raw = integer_at(type, array, row);
      if (!raw) return Null{};
      // Subtracts as unsigned so that an extreme timestamp wraps; signed overflow would be
      // undefined behaviour.
      const auto us = static_cast<std::int64_t>(
          static_cast<std::uint64_t>(micros_of(*raw, type.time_unit)) -
          static_cast<std::uint64_t>(core::types::kUnixEpochOffsetMicros));
      if (type.timezone) return core::types::TimestampTz{us, 0};
      return core::types::Timestamp{us};
    }
    case pa::TypeId::Utf8:
    case pa::TypeId::LargeUtf8: {
      auto text = text_at(type, array, row);
      if (!text) return Null{};
      // Text that is not valid UTF-8 becomes NULL here, although text_at() would return its bytes.
      if (!platform::utf8::is_valid(std::as_bytes(std::span(text->data(), text->size())))) {
        return Null{};
      }
      return *text;
    }
    default:
      return Null{};
  }
}

}  // namespace orvandb::arrow_cells
