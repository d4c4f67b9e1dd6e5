// The delimited-text reader that inference and widening share: comma
// separated, '"' quoting with doubled quotes, records ended by LF, CR or
// CR LF, blank lines skipped, every record as wide as the first one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace rurezor::schema {

/// Where a record began and how it failed, for the reader's fault text.
struct CsvFault {
  std::uint64_t record = 0;  // among all records, the header being 0
  std::uint64_t line = 0;    // 1-based line where the record began
  std::uint64_t byte = 0;    // 0-based offset where the record began
  std::size_t fields = 0;
  std::size_t expected = 0;

  /// "CSV error: record {} (line: {}, byte: {}): found record with {} fields,
  /// but the previous record has {} fields".
  [[nodiscard]] std::string message() const;
};

/// Where a reading stands between two records, so that another reader can go
/// on over the text that follows (a file read window by window).
struct CsvResume {
  std::uint64_t records = 0;  // records read before, the header included
  std::uint64_t line = 1;
  std::size_t width = 0;   // the first record's width, once it was read
  std::uint64_t byte = 0;  // offset of the text's first byte in the whole input
};

class CsvReader {
 public:
  enum class Step : std::uint8_t { Record, End, Fault };

  explicit CsvReader(std::string_view text) noexcept : text_(text) {}
  CsvReader(std::string_view text, const CsvResume& from) noexcept
      : text_(text),
        line_(from.line),
        records_(from.records),
        width_(from.width),
        byte_base_(from.byte) {}

  /// Reads the next record into `fields()`. The views point into the text, or
  /// into the reader's own buffer for quoted fields that held a doubled quote
  /// or a line end (valid until the next call). The first record fixes the
  /// width; a later record of another width is a fault (see `fault()`).
  [[nodiscard]] Step next();

  [[nodiscard]] const std::vector<std::string_view>& fields() const noexcept { return fields_; }
  [[nodiscard]] const CsvFault& fault() const noexcept { return fault_; }
  /// Records read so far, the header included.
  [[nodiscard]] std::uint64_t records_read() const noexcept { return records_; }
  /// Offset in the text where the next record's reading starts.
  [[nodiscard]] std::size_t position() const noexcept { return pos_; }
  /// The state at `position()`, for a reader over the text from there on.
  [[nodiscard]] CsvResume resume_point() const noexcept {
    return {records_, line_, width_, byte_base_ + pos_};
  }

 private:
  void read_quoted(std::size_t& i);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint64_t line_ = 1;
  std::uint64_t records_ = 0;
  std::size_t width_ = 0;
  std::uint64_t byte_base_ = 0;
  std::vector<std::string_view> fields_;
  std::deque<std::string> unquoted_;  // rewritten quoted fields (stable addresses)
  std::size_t unquoted_used_ = 0;
  CsvFault fault_;
};

}  // namespace rurezor::schema
