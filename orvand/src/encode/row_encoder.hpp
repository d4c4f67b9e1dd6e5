#pragma once
// Writes result rows as DataRow messages straight from the engine's
// vectors, in the engine's binary format (2) or as text (0).

#include <duckdb.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "encode/column_plan.hpp"
#include "wire/out_buffer.hpp"

namespace orvand::encode {

struct EncodeError {
  std::string sqlstate;
  std::string message;
};

class RowEncoder {
 public:
  /// `formats` holds one format code (0 or 2) per column.
  RowEncoder(std::vector<ColumnPlan> plans, std::vector<std::int16_t> formats);

  /// Appends rows [from, to) of the chunk.
  std::expected<void, EncodeError> encode(duckdb_data_chunk chunk, idx_t from, idx_t to,
                                          wire::OutBuffer& out);

  [[nodiscard]] const std::vector<ColumnPlan>& plans() const noexcept { return plans_; }
  [[nodiscard]] const std::vector<std::int16_t>& formats() const noexcept { return formats_; }

 private:
  struct Column {
    const void* data;
    const std::uint64_t* validity;
  };
  std::vector<ColumnPlan> plans_;
  std::vector<std::int16_t> formats_;
  std::vector<Column> columns_;
  std::size_t fixed_row_bytes_ = 0;
};

}  // namespace orvand::encode
