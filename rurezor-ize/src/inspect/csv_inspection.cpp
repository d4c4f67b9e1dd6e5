#include "inspect/csv_inspection.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "inspect/csv_cell_window.hpp"
#include "platform/text/utf8.hpp"
#include "schema/csv_reader.hpp"
#include "schema/inference.hpp"
#include "schema/widening.hpp"

namespace rurezor::inspect {
namespace {

using errors::McpError;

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

// One record after the header: its sample row, and each cell's null count,
// sample value and tally.
void take_record(const std::vector<std::string_view>& fields, std::size_t n,
                 std::vector<CellTally>& tallies, FileInspection& out) {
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

// After the last record: an integer column's type as its cells widened it,
// and its bounds as integers or, widened to DOUBLE PRECISION, as doubles.
void settle_integer_columns(const std::vector<CellTally>& tallies, schema::Columns& columns,
                            FileInspection& out) {
  for (std::size_t i = 0; i < tallies.size(); ++i) {
    if (tallies[i].rule != 1) continue;
    auto& column = columns[i];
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
}

}  // namespace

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
      take_record(reader.fields(), n, tallies, out);
    }
    file->consume(whole);
  }
  settle_integer_columns(tallies, *columns, out);
  out.columns = std::move(*columns);
  return out;
}

}  // namespace rurezor::inspect
