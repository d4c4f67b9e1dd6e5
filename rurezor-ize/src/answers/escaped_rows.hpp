// The rows of a `query` answer written as they come off the wire: the members
// of the pretty-printed "result" array, already escaped as the inside of the
// JSON string that carries the answer to the client, with the compact size of
// the same array counted on the way. No JSON value is built for a row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "answers/json_rows.hpp"

namespace rurezor::engine {

/// A text made of `pieces`, in one string.
[[nodiscard]] std::string joined_pieces(const std::vector<std::string>& pieces);

/// What writing the rows of one result gave.
struct EscapedRowsCount {
  std::uint64_t total_rows = 0;  ///< rows of the result, written or not
  std::size_t written = 0;
  std::uint64_t compact_size = 2;  ///< size of the written rows as one compact JSON array
};

/// Writes rows as members of an array that is the value of a top-level member
/// (objects at four spaces, their members at six), each preceded by the comma
/// and line break that separate it from the previous one. Built once per
/// result from its column list; names occurring twice behave as in
/// `RowObjectBuilder` (the first place, the later column's value).
class EscapedRowWriter {
 public:
  explicit EscapedRowWriter(std::vector<RowColumn> columns);

  /// Appends one row from a DataRow body (the fields after their 16-bit count).
  void append(std::span<const std::byte> cells, std::uint16_t field_count, std::string& out,
              EscapedRowsCount& count);

 private:
  // Writes one value at `to`, which has room for it; adds its compact size
  // to `compact` and gives the end of what it wrote.
  static char* write_cell(char* to, const orvandb::core::types::SqlType& type,
                          const std::optional<orvandb::core::types::Cell>& cell,
                          std::uint64_t& compact);

  struct SlotCell {
    std::optional<orvandb::core::types::Cell> cell;
    std::size_t column = 0;  // the column whose type decodes it
  };

  std::vector<RowColumn> columns_;
  ColumnSlots slots_;
  std::vector<std::string> key_texts_;  // per key: line break, indent, escaped "key":
  std::vector<std::size_t> key_sizes_;  // per key: compact size of "key":
  std::vector<SlotCell> slot_cells_;    // reused from row to row
  std::size_t row_room_ = 0;            // a row's room beside 7 bytes a byte of its fields
};

}  // namespace rurezor::engine
