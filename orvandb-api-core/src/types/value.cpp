/*
 * Walks the cells of a row and decodes their binary payloads into Values. CellCursor splits the
 * bytes into cells, cell_at uses it to reach one column, and decode_value picks a reader by the
 * column's SqlType. Cell lengths are big-endian while the fixed-width payloads are little-endian.
 * A payload that does not fit its type decodes to Null, so callers of decode_value cannot tell it
 * from an SQL NULL.
 */
#include "orvandb/core/types/value.hpp"
#include "platform/text/utf8.hpp"

#include <bit>
#include <cstring>

namespace orvandb::core::types {

namespace {

template <class T>
T load_le(const std::byte* p) noexcept {
  T v;
  // Copying bytes avoids any alignment demand on p, which may point anywhere in a row; the caller
  // must have checked that enough bytes are there.
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) {
    // The engine's payloads are little-endian whatever the host.
    auto* b = reinterpret_cast<unsigned char*>(&v);
    for (std::size_t i = 0; i < sizeof v / 2; ++i) std::swap(b[i], b[sizeof v - 1 - i]);
  }
  return v;
}

std::int32_t load_be_i32(const std::byte* p) noexcept {
  return static_cast<std::int32_t>(
      (std::to_integer<std::uint32_t>(p[0]) << 24) | (std::to_integer<std::uint32_t>(p[1]) << 16) |
      (std::to_integer<std::uint32_t>(p[2]) << 8) | std::to_integer<std::uint32_t>(p[3]));
}

}  // namespace

// Two results must be kept apart: nullopt means no further cell can be read, while an empty Cell
// is a NULL column, marked by a negative length with no bytes after it.
std::optional<Cell> CellCursor::next() noexcept {
  if (remaining_ == 0 || rest_.size() < 4) return std::nullopt;
  --remaining_;
  std::int32_t len = load_be_i32(rest_.data());
  rest_ = rest_.subspan(4);
  if (len < 0) return Cell{};
  auto n = static_cast<std::size_t>(len);
  if (n > rest_.size()) {
    // The length claims more bytes than are left, so later cells cannot be located; zeroing the
    // count makes further calls return nullopt as well.
    remaining_ = 0;
    return std::nullopt;
  }
  Cell cell{rest_.first(n)};
  rest_ = rest_.subspan(n);
  return cell;
}

std::optional<Cell> cell_at(std::span<const std::byte> cells, std::uint16_t column_count,
                            std::size_t index) noexcept {
  if (index >= column_count) return std::nullopt;
  CellCursor cursor(cells, column_count);
  // Cells vary in size, so reaching column 3 means stepping over 0 to 2 first. The loop also ends
  // when the cursor runs out early.
  for (std::size_t i = 0;; ++i) {
    auto cell = cursor.next();
    if (!cell || i == index) return cell;
  }
}

std::optional<std::string_view> read_text(std::span<const std::byte> payload) noexcept {
  if (!platform::utf8::is_valid(payload)) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size());
}

// The width comes from the payload alone. Loading through signed types extends the sign, so the
// two bytes FE FF give -2.
std::optional<std::int64_t> read_integer(std::span<const std::byte> payload) noexcept {
  switch (payload.size()) {
    case 8:
      return load_le<std::int64_t>(payload.data());
    case 4:
      return load_le<std::int32_t>(payload.data());
    case 2:
      return load_le<std::int16_t>(payload.data());
    default:
      return std::nullopt;
  }
}

std::optional<Numeric> read_numeric(std::span<const std::byte> payload,
                                    std::uint8_t scale) noexcept {
  if (payload.size() == 8) return Numeric{load_le<std::int64_t>(payload.data()), scale};
  if (payload.size() == 16) {
    auto low = load_le<std::uint64_t>(payload.data());
    auto high = load_le<std::uint64_t>(payload.data() + 8);
    // The low half comes first in the payload; joining the halves unsigned keeps the low half from
    // spreading its sign into the high one.
    auto v = static_cast<Int128>((static_cast<UInt128>(high) << 64) | low);
    return Numeric{v, scale};
  }
  return std::nullopt;
}

Value decode_value(const SqlType& type, const Cell& cell) noexcept {
  if (cell.is_null()) return Null{};
  auto p = *cell.payload;
  using Kind = SqlType::Kind;
  switch (type.kind()) {
    case Kind::Bool: {
      if (p.size() != 1) return Null{};
      auto b = std::to_integer<unsigned char>(p[0]);
      if (b == 0 || b == 'F' || b == 'f') return false;
      if (b == 1 || b == 'T' || b == 't') return true;
      return Null{};
    }
    case Kind::BigInt: {
      auto v = read_integer(p);
      return v ? Value(*v) : Value(Null{});
    }
    case Kind::Int: {
      // Without this check an 8-byte payload would be accepted; with it, read_integer has a value
      // to dereference.
      if (p.size() != 4 && p.size() != 2) return Null{};
      return *read_integer(p);
    }
    case Kind::SmallInt: {
      if (p.size() != 2) return Null{};
      return *read_integer(p);
    }
    case Kind::Double:
    case Kind::Real:
      if (p.size() == 8) return load_le<double>(p.data());
      if (p.size() == 4) return static_cast<double>(load_le<float>(p.data()));
      return Null{};
    case Kind::Numeric: {
      // The scale is narrowed to 8 bits below, where 256 would turn into 0.
      if (type.scale() > 255) return Null{};
      auto v = read_numeric(p, static_cast<std::uint8_t>(type.scale()));
      return v ? Value(*v) : Value(Null{});
    }
    case Kind::Date: {
      if (p.size() != 4) return Null{};
      auto julian = load_le<std::uint32_t>(p.data());
      // Compared while still unsigned, so a huge count is rejected before the cast could make it
      // negative; from_julian_day then checks the lower bound.
      if (julian > static_cast<std::uint32_t>(kMaxJulianDay)) return Null{};
      auto d = Date::from_julian_day(static_cast<std::int32_t>(julian));
      return d ? Value(*d) : Value(Null{});
    }
    case Kind::Timestamp:
    case Kind::TimestampTz: {
      if (p.size() != 8) return Null{};
      // Wrapping subtraction: an extreme value stays defined behaviour.
      auto raw = load_le<std::uint64_t>(p.data());
      auto us =
          static_cast<std::int64_t>(raw - static_cast<std::uint64_t>(kJulianEpochOffsetMicros));
      if (type.kind() == Kind::Timestamp) return Timestamp{us};
      // The payload holds only the instant, so the offset is set to zero.
      return TimestampTz{us, 0};
    }
    default: {
      // Kinds without a case, such as Json, Time and Interval, are read as UTF-8 text.
      auto text = read_text(p);
      return text ? Value(*text) : Value(Null{});
    }
  }
}

}  // namespace orvandb::core::types
