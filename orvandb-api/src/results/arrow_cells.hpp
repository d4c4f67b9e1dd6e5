#pragma once
// Reading single cells of Arrow record batches (the rows of gRPC results):
// NULL checks, text, integers, decimals and the decoded value of a cell, and
// the SQL type an Arrow column is reported as.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "orvandb/core/types/sql_type.hpp"
#include "orvandb/core/types/value.hpp"
#include "platform/arrow/array.hpp"
#include "platform/arrow/schema.hpp"

namespace orvandb::arrow_cells {

namespace pa = platform::arrow;

/// How a column of this Arrow type is described to callers.
[[nodiscard]] core::types::SqlType sql_type_of(const pa::DataType& type);

[[nodiscard]] bool is_null(const pa::ArrayData& array, std::size_t row) noexcept;
/// The text of a Utf8 or LargeUtf8 cell, a view into the batch; nothing for
/// NULL, another type or offsets outside the data.
[[nodiscard]] std::optional<std::string_view> text_at(const pa::DataType& type,
                                                      const pa::ArrayData& array,
                                                      std::size_t row) noexcept;
/// The stored integer of a signed 16-, 32- or 64-bit integer cell, or of a
/// Date32 (days) or Timestamp (its unit) cell; nothing otherwise.
[[nodiscard]] std::optional<std::int64_t> integer_at(const pa::DataType& type,
                                                     const pa::ArrayData& array,
                                                     std::size_t row) noexcept;
/// A Decimal128 cell, or a Decimal256 one whose value fits in 128 bits, with
/// a non-negative scale; nothing otherwise.
[[nodiscard]] std::optional<core::types::Numeric> decimal_at(const pa::DataType& type,
                                                             const pa::ArrayData& array,
                                                             std::size_t row) noexcept;
/// The cell decoded like a wire cell of its column's SQL type; NULL for a
/// NULL cell and for types without a decoded form here.
[[nodiscard]] core::types::Value value_at(const pa::Field& field, const pa::ArrayData& array,
                                          std::size_t row) noexcept;

}  // namespace orvandb::arrow_cells
