// A delimited text's records read on several threads: the text after the
// header is cut into pieces of whole records, each read by a reader of its
// own. A cut is guessed at a line end; where that line end was inside a
// quoted field, the piece after it is read again from where the record
// before it truly ended, so that each piece meets exactly the records a
// reading from the start would meet there, in the same order.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace rurezor::schema {

/// What a reading of pieces reports: `begin(piece)` before a piece is read
/// (again: what it met before is to be forgotten), then `record(piece,
/// fields)` for each of its records in order. Calls for different pieces
/// come from different threads at once; calls for one piece never do.
struct CsvPieceVisitor {
  std::function<void(std::size_t)> begin;
  std::function<void(std::size_t, const std::vector<std::string_view>&)> record;
};

/// The number of pieces worth reading a text of `bytes` in: one below a few
/// MiB, at most the machine's cores and never more than 8.
[[nodiscard]] std::size_t csv_piece_count(std::size_t bytes) noexcept;

/// Reads the data records (after the header) of `text` in `pieces` pieces.
/// False when the text has no header, or when a record of another width than
/// the header's was met: the caller then reads the text from the start itself,
/// for the fault's place; what the visitor got is to be dropped.
[[nodiscard]] bool read_csv_pieces(std::string_view text, char delimiter, std::size_t pieces,
                                   const CsvPieceVisitor& visitor);

}  // namespace rurezor::schema
