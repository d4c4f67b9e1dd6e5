#pragma once
// Writes result rows as DataRow messages straight from the engine's
// vectors, in the engine's binary format (2), as text (0), or for the
// types that have one, in PostgreSQL's binary format (1).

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
  /// `formats` holds one format code (0, 1 or 2) per column; 1 only for
  /// columns pg_binary_supported allows.
  RowEncoder(std::vector<ColumnPlan> plans, std::vector<std::int16_t> formats);

  /// Appends rows [from, to) of the chunk. Where every column goes out in
  /// the binary format with a payload known from its vector, the rows are
  /// written a column at a time (sizes first, then one tight loop per
  /// column); otherwise, or when a value cannot be sent, cell by cell.
  /// Both ways give the same bytes.
  std::expected<void, EncodeError> encode(duckdb_data_chunk chunk, idx_t from, idx_t to,
                                          wire::OutBuffer& out);
  /// The cell-by-cell way, for every plan and format.
  std::expected<void, EncodeError> encode_rows(duckdb_data_chunk chunk, idx_t from, idx_t to,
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
  void bind_columns(duckdb_data_chunk chunk);

  // The column-at-a-time way (rows_by_column.cpp): false, with nothing
  // written, when a value is too large to send.
  bool encode_columns(idx_t from, idx_t to, wire::OutBuffer& out);
  // Each row's size into row_bytes_ (and the converted payloads of dates
  // and timestamps); false when a row would be too large to send.
  bool size_rows(idx_t from, idx_t n);
  // Every row's DataRow head written; returns each row's first cell place.
  char** lay_row_heads(idx_t n, wire::OutBuffer& out);
  // Column c's cells, each at its row's place, the places moved past them.
  void write_cells(std::size_t c, idx_t from, idx_t n, char** at);

  std::vector<Column> columns_;
  std::size_t fixed_row_bytes_ = 0;
  bool columnar_ = false;
  // Per-chunk scratch of the columnar way: row sizes and write positions,
  // and the converted payloads of dates and timestamps (a value with no
  // wire form is a NULL cell).
  std::vector<std::uint32_t> row_bytes_;
  std::vector<char*> at_;
  std::vector<std::vector<std::int64_t>> converted_;
  std::vector<std::vector<std::uint8_t>> is_null_;
};

}  // namespace orvand::encode
