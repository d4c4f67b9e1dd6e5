// The records of a JSON input read one at a time: the elements of a JSON
// array, or the values of JSON Lines, one a line. A file is read through a
// window of it, so that a reader keeps the window and the record it is at,
// never the whole file or its document tree; a pass can be made again over
// the same open file.
//
// The records held ahead of the one asked for are parsed at once on the
// shared workers and given out in order: the parse is most of a load's
// work, and records parse independently. The records stay nlohmann trees,
// which the inference, the bulk road and every error text read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/json_batches.hpp"
#include "ingest/request.hpp"
#include "schema/json_text.hpp"

namespace rurezor::ingest {

/// When `text` is one JSON object (a pretty-printed document, a GeoJSON
/// collection) rather than records: its own error, naming the keys (or a key
/// and one under it) that hold arrays of objects. None when it is anything
/// else. Read as a stream of events: nothing of the document is held.
[[nodiscard]] std::optional<McpError> one_json_object_error(std::string_view text);

/// Where one JSON object came from: a file (whose records a path may name)
/// or the data of a call.
enum class OneObjectSource : std::uint8_t { File, Data };
/// The same error for an object already read: the keys that hold arrays of
/// objects, or else its own keys.
[[nodiscard]] McpError one_json_object_error(const Json& object, OneObjectSource source);

/// What the first pass counted of one part of the records read ahead.
struct JsonScanPart;
/// Counts one part of the records read ahead, in order, on the thread that
/// parsed them: their summary, the records released then, or null when the
/// caller is to count them one at a time as they are given (they are kept).
using JsonPartCounter = std::function<std::shared_ptr<JsonScanPart>(std::vector<Json*>& records)>;

class JsonRecordReader {
 public:
  /// Bytes asked of the file at a time.
  static constexpr std::size_t kChunk = std::size_t{1} << 20;

  /// A file, its form decided by its first bytes: a leading "[" (after
  /// Unicode white space) makes it one array, else it is JSON Lines.
  /// FILE_NOT_FOUND "Cannot read file: …" when it cannot be read (a
  /// refusal names it `shown`, the path itself when that is empty).
  [[nodiscard]] static Expected<JsonRecordReader> open(const std::filesystem::path& file,
                                                       schema::JsonReadOptions elements,
                                                       std::string_view shown = {});
  /// The bytes [begin, end) of a file, a part judged whole already (the
  /// array `find_json_path` found), its form decided as a file's is.
  [[nodiscard]] static Expected<JsonRecordReader> open_part(const std::filesystem::path& file,
                                                            std::uint64_t begin, std::uint64_t end,
                                                            schema::JsonReadOptions elements,
                                                            std::string_view shown = {});
  /// A text in memory (which must outlive the reader), its form decided as
  /// a file's is.
  [[nodiscard]] static JsonRecordReader over_text(std::string_view text,
                                                  schema::JsonReadOptions elements);

  [[nodiscard]] bool is_array() const noexcept { return array_; }

  /// The next record, none once the input has ended. An array's faults are
  /// SCHEMA_MISMATCH "Invalid JSON array: …" (its elements read with the
  /// options given); a line's "Invalid JSON on line {n}: …", and EMPTY_DATA
  /// "JSON/JSONL file contained no records" for lines that hold none. Bytes
  /// that are not UTF-8 anywhere in the file make any fault FILE_NOT_FOUND
  /// "Cannot read file: …", as a reader of the whole text would find.
  [[nodiscard]] Expected<std::optional<Json>> next();

  /// Back to the first record.
  [[nodiscard]] Expected<void> rewind();

  /// Whether records read ahead are waiting: the next ones come without a
  /// read or a parse.
  [[nodiscard]] bool has_read_ahead() const noexcept { return ahead_next_ < ahead_.size(); }

  /// Has each part of the records read ahead counted by `counter` where it
  /// was parsed (none: no longer). A record of a counted part is given as
  /// null; its part's summary comes with the first of them.
  void count_parts(JsonPartCounter counter) { counter_ = std::move(counter); }
  /// Whether the record given last was counted where it was parsed.
  [[nodiscard]] bool given_counted() const noexcept { return given_counted_; }
  /// The summary of the part the record given last opened, once.
  [[nodiscard]] std::shared_ptr<JsonScanPart> take_given_part() noexcept {
    return std::move(given_part_);
  }

  /// The records given since the start of this pass.
  [[nodiscard]] std::uint64_t records() const noexcept { return records_; }
  /// The options an array's elements are read with.
  [[nodiscard]] schema::JsonReadOptions element_options() const noexcept { return elements_; }

 private:
  enum class State : std::uint8_t { Start, FirstElement, Element, AfterElement, Done };

  JsonRecordReader() = default;

  [[nodiscard]] std::string_view held() const noexcept;
  // Reads more of the file; false once it has ended.
  [[nodiscard]] Expected<bool> more();
  // Drops what was read before `pos_` once that is worth the move.
  [[nodiscard]] Expected<void> compact(bool always);
  [[nodiscard]] Expected<void> detect();
  // The line and column of the held byte at `at`, counted on from the last
  // place asked for (places are asked in order).
  std::pair<std::size_t, std::size_t> locate(std::size_t at);
  // Whether the rest of the file reads as UTF-8; the fault otherwise.
  [[nodiscard]] std::optional<McpError> unreadable_rest();
  [[nodiscard]] McpError fault(McpError reading);
  [[nodiscard]] McpError array_fault(std::size_t at, std::string_view what);
  // A first line that fails: the whole input read once more as one JSON
  // object, whose own error names where its records are.
  [[nodiscard]] std::optional<McpError> one_object_fault();

  [[nodiscard]] Expected<std::optional<Json>> next_element();
  [[nodiscard]] Expected<std::optional<Json>> next_line();
  // Where the element starting at `pos_` ends (one past it), or none when
  // the input ends first.
  [[nodiscard]] Expected<std::optional<std::size_t>> element_end();

  // The records held after the one at `from` (a held offset), parsed on the
  // shared workers and kept for the calls that come to them; elements when
  // `from` starts one, else lines.
  void read_ahead_elements(std::size_t from);
  void read_ahead_lines(std::size_t from);
  void parse_ahead(std::string_view held, bool lines);
  // The record read ahead whose text is the held bytes [at, at + size),
  // none when it was not (what was read ahead is dropped then).
  [[nodiscard]] std::optional<std::expected<Json, schema::JsonFault>> take_ahead(std::size_t at,
                                                                                 std::size_t size);

  // A record read ahead: where its text starts (counted from the start of
  // the input), its length, and what its parse gave.
  struct Ahead {
    std::uint64_t at = 0;
    std::size_t size = 0;
    std::optional<std::expected<Json, schema::JsonFault>> value;
    // Counted where it was parsed; the summary sits with a part's first.
    bool counted = false;
    std::shared_ptr<JsonScanPart> part;
  };
  std::vector<Ahead> ahead_;
  std::size_t ahead_next_ = 0;
  JsonPartCounter counter_;
  bool given_counted_ = false;
  std::shared_ptr<JsonScanPart> given_part_;
  // Bytes of the input dropped from the front of `held()`.
  std::uint64_t base_ = 0;

  std::optional<TextFileWindow> window_;
  std::string_view text_;    // an input in memory
  std::size_t dropped_ = 0;  // bytes of an input in memory dropped from the front
  schema::JsonReadOptions elements_;
  bool array_ = false;

  State state_ = State::Start;
  std::size_t pos_ = 0;  // the next unread byte of `held()`
  std::uint64_t records_ = 0;
  // Lines mode: the number of the last line read.
  std::size_t line_number_ = 0;
  // Array mode: line counting up to `counted_` (a held offset), and where
  // the line it is on started (may be negative once dropped).
  std::size_t counted_ = 0;
  std::size_t line_ = 1;
  std::ptrdiff_t line_start_ = 0;
  // A scan for an element's end resumed after more of the file was read.
  std::size_t scan_at_ = 0;
  std::size_t scan_depth_ = 0;
  bool scan_in_string_ = false;
  bool scan_escaped_ = false;
  bool scanning_ = false;
  // Lines mode: the answer when the first line, a document rather than a
  // record, turns out to be the only one.
  std::optional<McpError> lone_object_;
};

/// What a first pass over the records found, and the reader that passes
/// over them again.
struct JsonScan {
  explicit JsonScan(JsonRecordReader r) : reader(std::move(r)) {}

  JsonRecordReader reader;
  /// The first fault of the records themselves (not an object, a line's
  /// value that would not read back as an element), told once the whole
  /// input has been read.
  std::optional<McpError> fault;
  /// The inferred columns when there is no fault.
  Columns columns;
  std::shared_ptr<engine::JsonBatches::Landing> landing =
      std::make_shared<engine::JsonBatches::Landing>();
  std::uint64_t records = 0;
  std::chrono::steady_clock::time_point started;
};

/// Reads every record once: the columns inferred, the bulk road's landing
/// judged, the records counted. A reading fault (syntax, bytes that are not
/// UTF-8) is the answer; a fault of the records is kept in the scan, since
/// a reader of the whole text would have met every reading fault first.
[[nodiscard]] Expected<std::shared_ptr<JsonScan>> scan_json_records(JsonRecordReader reader);

}  // namespace rurezor::ingest
