// A CSV file read a window at a time with every cell held to its first bytes,
// so that one huge cell costs a bounded buffer rather than its own size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "ingest/request.hpp"

namespace rurezor::inspect {

/// The file's text as `ingest::TextFileWindow` reads it (every byte checked
/// as UTF-8 once), except that a cell longer than `cell_bytes` keeps only its
/// first `cell_bytes` bytes followed by "…" (and the closing quote when it was
/// cut inside its quotes): the rest is read, checked and dropped while its
/// quotes and line ends are followed, so the records keep their boundaries
/// and a cut cell reads as text. Byte offsets and lines past a cut differ from
/// the file's; `file_position` turns them back.
class CsvCellWindow {
 public:
  [[nodiscard]] static std::expected<CsvCellWindow, ingest::ReadFault> open(
      const std::filesystem::path& path, std::size_t cell_bytes);

  /// Reads on until the held text grew by at least `more` bytes, or the file
  /// has ended; the file is read `more` bytes at a time.
  [[nodiscard]] std::expected<void, ingest::ReadFault> fill(std::size_t more);
  [[nodiscard]] std::string_view text() const noexcept { return held_; }
  /// The field delimiter cells are followed by (a comma unless set); set
  /// after the first fill, which follows no cells yet.
  void set_delimiter(char delimiter) noexcept { delimiter_ = delimiter; }
  /// True once the whole file was read: `text()` is all that is left.
  [[nodiscard]] bool at_end() const noexcept { return at_end_; }
  /// Drops the first `n` bytes held (they were checked when they were read).
  void consume(std::size_t n);
  /// Reads and checks the rest of the file, keeping nothing.
  [[nodiscard]] std::expected<void, ingest::ReadFault> drain(std::size_t window);

  struct Position {
    std::uint64_t byte = 0;
    std::uint64_t line = 0;
  };
  /// The file's offset and line of a record that starts at `byte` (counted
  /// over the held text since the file's start) on `line`.
  [[nodiscard]] Position file_position(std::uint64_t byte, std::uint64_t line) const noexcept;

 private:
  enum class State : std::uint8_t { FieldStart, Plain, Quoted, QuoteSeen, AfterQuote };
  // A cut: from `at` (offset past its "…") on, offsets and lines differ from
  // the file's by these sums of all the cuts so far.
  struct Cut {
    std::uint64_t at = 0;
    std::int64_t bytes = 0;
    std::uint64_t lines = 0;
  };

  CsvCellWindow(ingest::TextFileWindow raw, std::size_t cell_bytes) noexcept
      : raw_(std::move(raw)), cell_bytes_(cell_bytes) {}
  void take(std::string_view raw);
  void end_cut();

  ingest::TextFileWindow raw_;
  std::size_t cell_bytes_;
  char delimiter_ = ',';
  std::string held_;
  bool at_end_ = false;
  std::uint64_t consumed_ = 0;  // held bytes dropped so far

  bool following_ = false;  // the state below describes the end of `held_`
  State state_ = State::FieldStart;
  std::size_t field_bytes_ = 0;  // bytes of the current field held
  char last_ = '\0';             // the last byte taken
  bool cutting_ = false;         // in the dropped part of a cell
  bool cut_in_quotes_ = false;
  bool cr_pending_ = false;  // a dropped CR in quotes, a line unless LF follows
  std::uint64_t cut_bytes_ = 0;
  std::uint64_t cut_lines_ = 0;
  std::deque<Cut> cuts_;  // those that may still matter: past the consumed text
  Cut before_;            // the sums of the cuts dropped from `cuts_`
};

}  // namespace rurezor::inspect
