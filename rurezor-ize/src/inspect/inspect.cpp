/*
 * Answers what a file holds without loading it, and renders the answer as JSON. `inspect_file`
 * opens the file, tells its format and hands the descriptor's path to one reader per format.
 * Parquet is answered from its footer, Arrow by decoding and counting batches, JSON by two passes
 * over its records, and CSV by `inspect_csv`. Each reader sizes `summaries` to the columns, so
 * index i means the same column in both, but only JSON and CSV fill in null counts and samples.
 * The text helpers here also cut the cells of the CSV inspection.
 */
#include "inspect/inspect.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "engine/session_reads.hpp"
#include "ingest/file_plan.hpp"
#include "ingest/json_loader.hpp"
#include "ingest/json_path.hpp"
#include "ingest/json_record_feed.hpp"
#include "ingest/json_records.hpp"
#include "ingest/reading.hpp"
#include "inspect/csv_inspection.hpp"
#include "platform/arrow/ipc_reader.hpp"
#include "platform/arrow/parquet_footer.hpp"
#include "schema/json_text.hpp"

namespace rurezor::inspect {
namespace {

using errors::ErrorCode;
using errors::McpError;
namespace pa = platform::arrow;

// Counted in bytes of the source text; the three bytes of the "…" come on top, so a cut cell takes
// up to 123 bytes.
constexpr std::size_t kCellCut = 120;

// The readers append samples while they hold fewer than this number, so a zero passed through
// would keep no row and no value.
std::size_t sample_size(std::uint32_t sample) {
  return sample == 0 ? 1 : sample;
}

// The columns are those a load creates, a codec the engine cannot read
// refused as a load refuses it.
Expected<FileInspection> inspect_parquet(std::string_view path, std::string_view shown,
                                         std::uint64_t size) {
  auto footer = pa::read_parquet_footer_file(std::string(path));
  if (!footer) {
    const auto& m = footer.error().message;
    // Only a file that cannot be opened is reported as not found; every other footer error is
    // answered as an unsupported format.
    if (footer.error().kind == pa::ArrowErrorKind::CannotOpen) {
      return std::unexpected(
          McpError::make(ErrorCode::FileNotFound, fmt::format("Cannot open file: {}", m)));
    }
    return std::unexpected(
        McpError::make(ErrorCode::UnsupportedFormat, fmt::format("Invalid Parquet file: {}", m)));
  }
  if (auto ok = ingest_arrow::refuse_unread_codecs(*footer, shown); !ok)
    return std::unexpected(std::move(ok).error());
  FileInspection out;
  out.columns = ingest_arrow::parquet_footer_columns(*footer);
  // These summaries stay at their defaults: a null count of 0 for Parquet means that nothing was
  // counted, not that the column has no nulls.
  out.summaries.resize(out.columns.size());
  // The footer's count is signed. Cast unchecked, -1 would be reported as 18446744073709551615
  // rows.
  out.row_count = footer->num_rows < 0 ? 0 : static_cast<std::uint64_t>(footer->num_rows);
  out.file_format = "parquet";
  out.file_size_bytes = size;
  return out;
}

// Either IPC form, opened as a load opens it; the batches are decoded one
// at a time and counted, none kept.
Expected<FileInspection> inspect_arrow(std::string_view path, std::string_view shown,
                                       std::uint64_t size) {
  auto opened = ingest_arrow::open_arrow_ipc(std::string(path), shown);
  if (!opened) return std::unexpected(std::move(opened).error());
  FileInspection out;
  out.columns = std::move(opened->columns);
  out.summaries.resize(out.columns.size());
  while (true) {
    // A batch that does not decode ends the count: a stream cannot be
    // read past it.
    auto batch = opened->batches.next();
    if (!batch || !*batch) break;
    // The length is signed too; a negative one would wrap the unsigned total, so it adds nothing.
    if ((*batch)->length > 0) out.row_count += static_cast<std::uint64_t>((*batch)->length);
  }
  out.file_format = "arrow_ipc";
  out.file_size_bytes = size;
  return out;
}

}  // namespace

// Gathers the magnitude unsigned and applies the sign last, because the magnitude of the smallest
// value, 2^127, does not fit the signed type. An empty text, a lone sign, any other character or a
// value out of range gives no result.
std::optional<__int128> parse_i128(std::string_view t) noexcept {
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  using U = unsigned __int128;
  // The negative side reaches one further: 2^127 against 2^127 - 1.
  const U limit = negative ? (U(1) << 127) : (U(1) << 127) - 1;
  U v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<unsigned>(c - '0');
    // Tested before multiplying, so `v * 10 + d` never passes the limit. The positive limit ends
    // in 7: with all its other digits read, a 7 gives (limit - 7) / 10 == v and is taken, while an
    // 8 gives one less than v and is refused. The negative limit ends in 8 and takes both.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // Negated while unsigned, where wrapping is defined; negating 2^127 as a signed value would
  // overflow.
  if (negative) return static_cast<__int128>(U(0) - v);
  return static_cast<__int128>(v);
}

std::string format_number(__int128 value) {
  using U = unsigned __int128;
  // The same unsigned negation as in `parse_i128`, so the smallest value prints correctly.
  U magnitude = value < 0 ? U(0) - static_cast<U>(value) : static_cast<U>(value);
  // The longest text is 39 digits and a sign, 40 characters. The digits are written from the end
  // backwards, and no terminator is needed since the length is passed on.
  char buf[41];
  std::size_t at = sizeof(buf);
  // The body runs before the test so that zero still yields one digit.
  do {
    buf[--at] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) buf[--at] = '-';
  return std::string(buf + at, sizeof(buf) - at);
}

std::string cell_text(std::string_view text) {
  if (text.size() <= kCellCut) return std::string(text);
  // `text[cut]` is the first byte to be dropped. While it is a UTF-8 continuation byte the cut
  // would split a character, so it moves back to that character's lead byte. A three-byte
  // character at bytes 119 to 121 moves the cut from 120 to 119, and the character is left out.
  std::size_t cut = kCellCut;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "\xE2\x80\xA6";
  return out;
}

// A missing value and a JSON null both show as empty text, the same as an empty string. Strings
// show without quotes; other values are dumped in full as compact JSON and then cut.
std::string json_cell_text(const Json* value) {
  if (value == nullptr || value->is_null()) return {};
  if (value->is_string()) return cell_text(value->get_ref<const std::string&>());
  return cell_text(schema::dump_compact(*value));
}

namespace {

// A JSON inspection reads as a load does, without refusing U+0000.
constexpr schema::JsonReadOptions kInspectElements{.depth = 1};

// One pass infers the columns, a second takes the samples and counts the
// rows and nulls: a record at a time, never the whole document.
Expected<FileInspection> inspect_json_records(ingest::JsonRecordReader reader,
                                              std::uint64_t file_size, std::uint32_t sample) {
  const std::size_t n = sample_size(sample);
  FileInspection out;
  // Asked before the reader is moved into the scan.
  out.file_format = reader.is_array() ? "json" : "jsonl";
  auto scanned = ingest::scan_json_records(std::move(reader));
  if (!scanned) return std::unexpected(std::move(scanned).error());
  ingest::JsonScan& scan = **scanned;
  // The scan can return a result that still carries a fault, so both are checked before its
  // columns are used.
  if (scan.fault) return std::unexpected(std::move(*scan.fault));
  // The scan has read through the records to infer the columns; the second pass needs the reader
  // back at the first one.
  if (auto back = scan.reader.rewind(); !back) return std::unexpected(std::move(back).error());
  std::vector<std::string> names;
  names.reserve(scan.columns.size());
  // Copied rather than moved, as `scan.columns` still goes into the result at the end.
  for (const auto& c : scan.columns) names.push_back(c.name);
  engine::KeyLookup lookup(std::move(names));
  std::vector<const Json*> values;
  out.summaries.resize(scan.columns.size());
  for (;;) {
    auto record = scan.reader.next();
    if (!record) return std::unexpected(std::move(record).error());
    if (!*record) break;
    // Fills `values` in the order of the names given to `lookup`, which is the column order that
    // `summaries[i]` relies on. The vector is reused for each record, so the texts are made before
    // the next one is read.
    lookup.values(**record, values);
    if (out.sample_rows.size() < n) {
      std::vector<std::string> row;
      row.reserve(values.size());
      for (const Json* v : values) row.push_back(json_cell_text(v));
      out.sample_rows.push_back(std::move(row));
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      auto& s = out.summaries[i];
      // Samples skip nulls and so may come from later records than the sample rows. With n = 2 and
      // the values null, 5, null, 7, the samples are 5 and 7 and the null count is 2, while the
      // rows show an empty text and 5.
      if (values[i] == nullptr) {
        ++s.null_count;
      } else if (s.sample_values.size() < n) {
        s.sample_values.push_back(json_cell_text(values[i]));
      }
    }
    ++out.row_count;
  }
  out.columns = std::move(scan.columns);
  out.file_size_bytes = file_size;
  return out;
}

}  // namespace

Expected<FileInspection> inspect_json_text(std::string_view text, std::uint64_t file_size,
                                           std::uint32_t sample) {
  return inspect_json_records(ingest::JsonRecordReader::over_text(text, kInspectElements),
                              file_size, sample);
}

Expected<FileInspection> inspect_json_at_path(const paths::CheckedPath& path,
                                              std::string_view json_path, std::uint32_t sample) {
  const std::filesystem::path& file = path.canonical();
  auto found = ingest::find_json_path(file, path.given(), json_path);
  if (!found) return std::unexpected(std::move(found).error());
  // The size is that of the file, even when the records are only a part of it.
  const std::uint64_t size = ingest::file_size_or_zero(file);
  if (!found->array) return inspect_json_text(found->text, size, sample);
  auto reader = ingest::JsonRecordReader::open_part(file, found->array->first, found->array->second,
                                                    kInspectElements, path.given());
  if (!reader) return std::unexpected(std::move(reader).error());
  return inspect_json_records(std::move(*reader), size, sample);
}

Expected<FileInspection> inspect_file(const paths::CheckedPath& path, std::uint32_t sample) {
  // Opened once (a directory refused unopened) and judged by the engine's
  // rule on private files; the format is told as a load tells it, and every
  // reader below goes through this descriptor.
  auto file = ingest_arrow::open_for_reading(path.canonical(), path.given());
  if (!file) return std::unexpected(std::move(file).error());
  // This path names the open descriptor, so `file` must stay alive until the chosen reader has
  // returned.
  const std::string opened = engine::descriptor_path(file->fd());
  const std::uint64_t size = file->size();
  switch (ingest::file_format_of(path, *file)) {
    case ingest::FileFormat::Parquet:
      return inspect_parquet(opened, path.given(), size);
    case ingest::FileFormat::ArrowIpc:
      return inspect_arrow(opened, path.given(), size);
    case ingest::FileFormat::Json: {
      auto reader = ingest::JsonRecordReader::open(opened, kInspectElements);
      if (!reader) return std::unexpected(std::move(reader).error());
      return inspect_json_records(std::move(*reader), size, sample);
    }
    case ingest::FileFormat::Csv:
      break;
  }
  return inspect_csv(opened, size, sample_size(sample), kCsvWindow, kCsvCellBytes,
                     ingest::tab_separated_by_name(path.given()));
}

// Takes the file as CSV without detecting its format, and opens it by path rather than through a
// descriptor.
Expected<FileInspection> inspect_csv_file(std::string_view path, std::uint32_t sample,
                                          std::size_t window_bytes, std::size_t cell_bytes) {
  return inspect_csv(path, ingest::file_size_or_zero(std::string(path)), sample_size(sample),
                     window_bytes, cell_bytes, ingest::tab_separated_by_name(std::string(path)));
}

Json inspection_to_json(const FileInspection& inspection) {
  Json columns = Json::array();
  // JSON has no infinity or NaN. A CSV cell such as 1e999 is parsed to infinity, and a bound that
  // holds it becomes null.
  auto f64 = [](double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); };
  auto i128 = [](__int128 v) {
    // Integers outside 64 bits are given as decimal strings to keep every digit:
    // 9223372036854775807 stays a number, 9223372036854775808 becomes a string.
    if (v >= INT64_MIN && v <= INT64_MAX) return Json(static_cast<std::int64_t>(v));
    return Json(format_number(v));
  };
  for (std::size_t i = 0; i < inspection.columns.size(); ++i) {
    const auto& c = inspection.columns[i];
    // Serves columns without a summary; static, so that the reference taken below stays valid.
    static const ColumnSummary kEmpty;
    const auto& s = i < inspection.summaries.size() ? inspection.summaries[i] : kEmpty;
    Json col = Json::object();
    col["name"] = c.name;
    col["type"] = c.type_name;
    col["nullable"] = c.nullable;
    col["null_count"] = s.null_count;
    col["sample_values"] = s.sample_values;
    // A bound that was not gathered leaves its key out, unlike a non-finite one, whose key is
    // there with null.
    if (s.min) col["min"] = i128(*s.min);
    if (s.max) col["max"] = i128(*s.max);
    if (s.min_f64) col["min_f64"] = f64(*s.min_f64);
    if (s.max_f64) col["max_f64"] = f64(*s.max_f64);
    columns.push_back(std::move(col));
  }
  Json rows = Json::array();
  for (const auto& r : inspection.sample_rows) {
    Json row = Json::object();
    for (std::size_t i = 0; i < inspection.columns.size(); ++i) {
      // A CSV record may have fewer fields than there are columns, and the missing ones show as
      // empty; fields beyond the columns are not shown.
      row[inspection.columns[i].name] = i < r.size() ? r[i] : std::string();
    }
    rows.push_back(std::move(row));
  }
  Json out = Json::object();
  out["columns"] = std::move(columns);
  out["row_count"] = inspection.row_count;
  out["file_format"] = inspection.file_format;
  out["file_size_bytes"] = inspection.file_size_bytes;
  out["sample_rows"] = std::move(rows);
  return out;
}

}  // namespace rurezor::inspect
