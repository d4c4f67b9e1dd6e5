#include "inspect/inspect.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "engine/session_reads.hpp"
#include "ingest/file_plan.hpp"
#include "ingest/json_loader.hpp"
#include "ingest/json_path.hpp"
#include "ingest/json_record_feed.hpp"
#include "ingest/json_records.hpp"
#include "ingest/reading.hpp"
#include "inspect/csv_cell_window.hpp"
#include "platform/arrow/ipc_reader.hpp"
#include "platform/arrow/parquet_footer.hpp"
#include "platform/text/utf8.hpp"
#include "schema/csv_reader.hpp"
#include "schema/inference.hpp"
#include "schema/json_text.hpp"
#include "schema/widening.hpp"

namespace rurezor::inspect {
namespace {

using errors::ErrorCode;
using errors::McpError;
namespace pa = platform::arrow;

constexpr std::size_t kCellCut = 120;

std::size_t sample_size(std::uint32_t sample) {
  return sample == 0 ? 1 : sample;
}

std::optional<double> parse_f64(std::string_view t) {
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) return std::nullopt;
  }
  if (t.empty() || t.find('(') != std::string_view::npos) return std::nullopt;
  double v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ptr != t.data() + t.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the range: strtod gives the infinity (or the underflowed value).
    const std::string copy(t);
    return std::strtod(copy.c_str(), nullptr);
  }
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

void take_f64(ColumnSummary& s, double v) {
  if (!s.min_f64) {
    s.min_f64 = v;
    s.max_f64 = v;
    return;
  }
  // NaN never wins; a held NaN gives way.
  if (std::isnan(*s.min_f64) || (!std::isnan(v) && v < *s.min_f64)) s.min_f64 = v;
  if (std::isnan(*s.max_f64) || (!std::isnan(v) && v > *s.max_f64)) s.max_f64 = v;
}

bool is_integer_type(std::string_view t) {
  return t == "INT" || t == "INTEGER" || t == "BIGINT" || t == "NUMERIC(38,0)";
}

constexpr std::size_t kCsvWindow = 4u << 20;

// The first window that holds the header and the records that inference
// classifies, whole (or the whole file): its length (0 when the file goes on
// and a wider window is needed), and the fault inference meets in it.
struct InferenceHead {
  std::size_t length = 0;
  std::optional<schema::CsvFault> fault;
};

InferenceHead inference_head(std::string_view text, bool at_end, char delimiter) {
  schema::CsvReader reader(text, delimiter);
  for (std::size_t records = 0; records <= schema::kCsvInferenceRecords; ++records) {
    const auto step = reader.next();
    if (!at_end && (step == schema::CsvReader::Step::End || reader.position() == text.size()))
      return {};
    if (step == schema::CsvReader::Step::Fault) return {reader.position(), reader.fault()};
    if (step != schema::CsvReader::Step::Record) break;
  }
  return {at_end ? text.size() : reader.position(), std::nullopt};
}

// What one column's cells add up to while the file streams by.
struct CellTally {
  std::uint8_t rule = 0;  // 1 integer (widened at the end), 2 double
  schema::NumericColumnStats integers;
  bool fractions = false;  // an integer column met a cell that is no integer
  std::optional<__int128> before_min, before_max;  // the integers' bounds before it
  ColumnSummary later;                             // the doubles of the cells from it on
  // Whether the first integer zero was written "-0": its double keeps the sign.
  std::optional<bool> zero_negative;
};

bool is_zero_text(std::string_view t) noexcept {
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  return !t.empty() && t.find_first_not_of('0') == std::string_view::npos;
}

void tally_cell(std::string_view cell, CellTally& t, ColumnSummary& s) {
  if (t.rule == 2) {
    if (auto v = parse_f64(cell)) take_f64(s, *v);
    return;
  }
  schema::observe_numeric_cell(cell, t.integers);
  // The first cell that is no integer may widen the column to DOUBLE
  // PRECISION: from then on the cells' doubles are kept too (the integers
  // before it are the integer bounds, added at the end).
  if (!t.fractions && (t.integers.saw_fraction || t.integers.saw_non_integer)) {
    t.fractions = true;  // this cell is no integer: the bounds are still those before it
    t.before_min = t.integers.min;
    t.before_max = t.integers.max;
  }
  if (t.fractions) {
    if (auto v = parse_f64(cell)) take_f64(t.later, *v);
  } else if (!t.zero_negative && is_zero_text(cell)) {
    t.zero_negative = cell.front() == '-';
  }
}

// Inference, widening and the statistics in one window of the file at a
// time: the memory held is the window and the record it is in, not the file.
// Widening and the statistics share one pass; an integer column's bounds are
// the widening's own, its type and bounds are settled after the last record.
Expected<FileInspection> inspect_csv(std::string_view path, std::uint64_t size, std::size_t n,
                                     std::size_t window_bytes, std::size_t cell_bytes,
                                     bool tab_by_name) {
  const std::size_t window = std::max<std::size_t>(window_bytes, 1);
  auto file = CsvCellWindow::open(std::filesystem::path(std::string(path)), cell_bytes);
  if (!file) return std::unexpected(ingest::cannot_read_file(file.error()));
  // A fault of the text counts only once the whole file has been read: a
  // read error or invalid UTF-8 further on is the answer then.
  auto fail = [&](McpError error) -> Expected<FileInspection> {
    if (auto rest = file->drain(window); !rest)
      return std::unexpected(ingest::cannot_read_file(rest.error()));
    return std::unexpected(std::move(error));
  };
  // Where a record that does not fit begins in the file, past any cut cells.
  auto parse_error = [&](schema::CsvFault fault) {
    const auto at = file->file_position(fault.byte, fault.line);
    fault.byte = at.byte;
    fault.line = at.line;
    return fail(schema::csv_parse_error(fault.record, fault.message()));
  };
  InferenceHead head;
  std::optional<char> delimiter;
  for (;;) {
    if (auto r = file->fill(window); !r)
      return std::unexpected(ingest::cannot_read_file(r.error()));
    // Told by the first window, as the loaders tell it by their sample's head.
    if (!delimiter) {
      delimiter = schema::csv_delimiter(file->text(), tab_by_name);
      file->set_delimiter(*delimiter);
    }
    head = inference_head(file->text(), file->at_end(), *delimiter);
    if (head.length > 0 || file->at_end()) break;
  }
  if (head.fault) return parse_error(*head.fault);
  auto columns = schema::infer_csv_schema(file->text().substr(0, head.length), *delimiter);
  if (!columns) return fail(std::move(columns).error());

  FileInspection out;
  out.file_format = "csv";
  out.file_size_bytes = size;
  out.summaries.resize(columns->size());
  std::vector<CellTally> tallies(columns->size());
  for (std::size_t i = 0; i < columns->size(); ++i) {
    const auto& t = (*columns)[i].type_name;
    tallies[i].rule = schema::is_numeric_type_name(t) ? (t == "DOUBLE PRECISION" ? 2 : 1) : 0;
  }
  schema::CsvResume at;
  bool header = true;
  for (bool done = false; !done;) {
    if (auto r = file->fill(window); !r)
      return std::unexpected(ingest::cannot_read_file(r.error()));
    const std::string_view text = file->text();
    const bool last = file->at_end();
    schema::CsvReader reader(text, at, *delimiter);
    std::size_t whole = text.size();  // bytes of the records read in full
    for (;;) {
      const auto before = reader.resume_point();
      const std::size_t before_pos = reader.position();
      const auto step = reader.next();
      // A record that reaches the window's end may go on in the next one.
      if (!last && (step == schema::CsvReader::Step::End || reader.position() == text.size())) {
        at = before;
        whole = before_pos;
        break;
      }
      if (step == schema::CsvReader::Step::End) {
        done = true;
        break;
      }
      if (step == schema::CsvReader::Step::Fault) return parse_error(reader.fault());
      if (header) {
        header = false;
        continue;
      }
      const auto& fields = reader.fields();
      if (out.sample_rows.size() < n) {
        // Cut as the JSON inspector cuts: a huge cell must not become a huge answer.
        auto& row = out.sample_rows.emplace_back();
        row.reserve(fields.size());
        for (const auto& field : fields) row.push_back(cell_text(field));
      }
      ++out.row_count;
      for (std::size_t i = 0; i < tallies.size(); ++i) {
        const std::string_view cell =
            platform::utf8::trim_white_space(i < fields.size() ? fields[i] : std::string_view());
        auto& s = out.summaries[i];
        if (schema::is_null_word(cell)) {
          ++s.null_count;
          continue;
        }
        if (s.sample_values.size() < n) s.sample_values.push_back(cell_text(cell));
        if (tallies[i].rule != 0) tally_cell(cell, tallies[i], s);
      }
    }
    file->consume(whole);
  }
  for (std::size_t i = 0; i < tallies.size(); ++i) {
    if (tallies[i].rule != 1) continue;
    auto& column = (*columns)[i];
    const auto& w = tallies[i].integers;
    column.type_name = std::string(schema::widened_type_name(column.type_name, w));
    auto& s = out.summaries[i];
    if (is_integer_type(column.type_name)) {
      s.min = w.min;
      s.max = w.max;
    } else if (column.type_name == "DOUBLE PRECISION") {
      // In the order the cells came: the integers before the first other
      // cell, then the doubles from there on.
      const auto as_double = [&](__int128 v) {
        return v == 0 && tallies[i].zero_negative.value_or(false) ? -0.0 : static_cast<double>(v);
      };
      if (tallies[i].before_min) take_f64(s, as_double(*tallies[i].before_min));
      if (tallies[i].before_max) take_f64(s, as_double(*tallies[i].before_max));
      const auto& later = tallies[i].later;
      if (later.min_f64) take_f64(s, *later.min_f64);
      if (later.max_f64) take_f64(s, *later.max_f64);
    }
  }
  out.columns = std::move(*columns);
  return out;
}

// The columns are those a load creates, a codec the engine cannot read
// refused as a load refuses it.
Expected<FileInspection> inspect_parquet(std::string_view path, std::string_view shown,
                                         std::uint64_t size) {
  auto footer = pa::read_parquet_footer_file(std::string(path));
  if (!footer) {
    const auto& m = footer.error().message;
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
  out.summaries.resize(out.columns.size());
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
    if ((*batch)->length > 0) out.row_count += static_cast<std::uint64_t>((*batch)->length);
  }
  out.file_format = "arrow_ipc";
  out.file_size_bytes = size;
  return out;
}

}  // namespace

std::optional<__int128> parse_i128(std::string_view t) noexcept {
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  using U = unsigned __int128;
  const U limit = negative ? (U(1) << 127) : (U(1) << 127) - 1;
  U v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<unsigned>(c - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (negative) return static_cast<__int128>(U(0) - v);
  return static_cast<__int128>(v);
}

std::string format_number(__int128 value) {
  using U = unsigned __int128;
  U magnitude = value < 0 ? U(0) - static_cast<U>(value) : static_cast<U>(value);
  char buf[41];
  std::size_t at = sizeof(buf);
  do {
    buf[--at] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) buf[--at] = '-';
  return std::string(buf + at, sizeof(buf) - at);
}

std::string cell_text(std::string_view text) {
  if (text.size() <= kCellCut) return std::string(text);
  std::size_t cut = kCellCut;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "\xE2\x80\xA6";
  return out;
}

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
  out.file_format = reader.is_array() ? "json" : "jsonl";
  auto scanned = ingest::scan_json_records(std::move(reader));
  if (!scanned) return std::unexpected(std::move(scanned).error());
  ingest::JsonScan& scan = **scanned;
  if (scan.fault) return std::unexpected(std::move(*scan.fault));
  if (auto back = scan.reader.rewind(); !back) return std::unexpected(std::move(back).error());
  std::vector<std::string> names;
  names.reserve(scan.columns.size());
  for (const auto& c : scan.columns) names.push_back(c.name);
  engine::KeyLookup lookup(std::move(names));
  std::vector<const Json*> values;
  out.summaries.resize(scan.columns.size());
  for (;;) {
    auto record = scan.reader.next();
    if (!record) return std::unexpected(std::move(record).error());
    if (!*record) break;
    lookup.values(**record, values);
    if (out.sample_rows.size() < n) {
      std::vector<std::string> row;
      row.reserve(values.size());
      for (const Json* v : values) row.push_back(json_cell_text(v));
      out.sample_rows.push_back(std::move(row));
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      auto& s = out.summaries[i];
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

Expected<FileInspection> inspect_csv_file(std::string_view path, std::uint32_t sample,
                                          std::size_t window_bytes, std::size_t cell_bytes) {
  return inspect_csv(path, ingest::file_size_or_zero(std::string(path)), sample_size(sample),
                     window_bytes, cell_bytes, ingest::tab_separated_by_name(std::string(path)));
}

Json inspection_to_json(const FileInspection& inspection) {
  Json columns = Json::array();
  auto f64 = [](double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); };
  auto i128 = [](__int128 v) {
    if (v >= INT64_MIN && v <= INT64_MAX) return Json(static_cast<std::int64_t>(v));
    return Json(format_number(v));
  };
  for (std::size_t i = 0; i < inspection.columns.size(); ++i) {
    const auto& c = inspection.columns[i];
    static const ColumnSummary kEmpty;
    const auto& s = i < inspection.summaries.size() ? inspection.summaries[i] : kEmpty;
    Json col = Json::object();
    col["name"] = c.name;
    col["type"] = c.type_name;
    col["nullable"] = c.nullable;
    col["null_count"] = s.null_count;
    col["sample_values"] = s.sample_values;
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
