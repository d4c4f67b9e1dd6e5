// The delimited-text reader that inference and widening share: comma (or
// tab) separated, '"' quoting with doubled quotes, records ended by LF, CR or
// CR LF, blank lines skipped, every record as wide as the first one. A
// UTF-8 byte-order mark before the first record is no part of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace rurezor::schema {

/// Whether `c` ends a field of a text delimited by `delimiter`.
[[nodiscard]] constexpr bool ends_field(char c, char delimiter) noexcept {
  return c == delimiter || c == '\n' || c == '\r';
}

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

/// The text after a leading UTF-8 byte-order mark (the text itself without one).
[[nodiscard]] std::string_view without_byte_order_mark(std::string_view text) noexcept;
/// 3 when the text begins with a UTF-8 byte-order mark, else 0.
[[nodiscard]] std::size_t byte_order_mark_length(std::string_view text) noexcept;

/// The field delimiter of a delimited text: a tab when its name says so
/// (`tab_by_name`) or when its first line holds a tab and no comma, else a
/// comma.
[[nodiscard]] char csv_delimiter(std::string_view head, bool tab_by_name) noexcept;

class CsvReader {
 public:
  enum class Step : std::uint8_t { Record, End, Fault };

  /// Reads from the first byte after a leading byte-order mark.
  explicit CsvReader(std::string_view text, char delimiter = ',') noexcept;
  /// Goes on from `from`; the text of a reading that starts at the input's
  /// first byte may begin with a byte-order mark, which is skipped.
  CsvReader(std::string_view text, const CsvResume& from, char delimiter = ',') noexcept;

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
  char delimiter_ = ',';
  std::deque<std::string> unquoted_;  // rewritten quoted fields (stable addresses)
  std::size_t unquoted_used_ = 0;
  CsvFault fault_;
};

}  // namespace rurezor::schema
