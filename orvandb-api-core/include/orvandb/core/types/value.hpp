#pragma once
// Reading the cells of a DataRow in the engine's binary result format:
// locating a field, and decoding its little-endian payload by the column's
// type. Nothing here allocates; text cells are views into the row.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "orvandb/core/types/special.hpp"
#include "orvandb/core/types/sql_type.hpp"

namespace orvandb::core::types {

/// One field of a DataRow: absent payload = NULL.
struct Cell {
  std::optional<std::span<const std::byte>> payload;
  [[nodiscard]] bool is_null() const noexcept { return !payload.has_value(); }
};

/// Walks the fields of a DataRow body after its 2-byte count: each a 4-byte
/// big-endian signed length (negative = NULL, no bytes) and its bytes.
class CellCursor {
 public:
  CellCursor(std::span<const std::byte> cells, std::uint16_t column_count) noexcept
      : rest_(cells), remaining_(column_count) {}
  /// The next field; nothing at the end of the row or when the row is
  /// truncated (a length or payload running past its end).
  std::optional<Cell> next() noexcept;

 private:
  std::span<const std::byte> rest_;
  std::uint16_t remaining_;
};

/// Field `index` of a row; nothing when the position is beyond the row or the
/// row is truncated before or inside it.
std::optional<Cell> cell_at(std::span<const std::byte> cells, std::uint16_t column_count,
                            std::size_t index) noexcept;

struct Null {
  friend bool operator==(const Null&, const Null&) = default;
};

/// A decoded cell. Text is a view into the row and must be copied to outlive it.
using Value = std::variant<Null, bool, std::int64_t, double, Numeric, Date, Timestamp, TimestampTz,
                           std::string_view>;

/// Decodes one cell by its column type. Undecodable cells (a wrong width, a
/// byte that is no boolean, a Julian day out of range, text that is not UTF-8)
/// are NULL, never an error. NaN and infinities stay doubles here.
Value decode_value(const SqlType& type, const Cell& cell) noexcept;

/// Little-endian integer readers of exactly sized payloads.
std::optional<std::int64_t> read_integer(std::span<const std::byte> payload) noexcept;
std::optional<Numeric> read_numeric(std::span<const std::byte> payload,
                                    std::uint8_t scale) noexcept;
/// The payload as text when it is valid UTF-8.
std::optional<std::string_view> read_text(std::span<const std::byte> payload) noexcept;

}  // namespace orvandb::core::types
