#include "ingest/json_loader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ingest/json_path.hpp"
#include "ingest/json_record_runs.hpp"
#include "ingest/json_records.hpp"
#include "platform/text/utf8.hpp"
#include "schema/exact_values.hpp"
#include "schema/inference.hpp"
#include "schema/type_names.hpp"

namespace rurezor::ingest {
namespace {

using errors::ErrorCode;
using Clock = std::chrono::steady_clock;

// Leading Unicode white space skipped, then "[" decides.
bool starts_as_array(std::string_view text) noexcept {
  return platform::utf8::trim_white_space(text).starts_with('[');
}

}  // namespace

Expected<Json> jsonl_records(std::string_view text) {
  Json array = Json::array();
  std::size_t line_number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(start, end - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    ++line_number;
    start = lf == std::string_view::npos ? text.size() : lf + 1;
    line = platform::utf8::trim_white_space(line);
    if (line.empty()) continue;
    auto value = schema::parse_json(line);
    if (!value) {
      if (array.empty())
        if (auto object = one_json_object_error(text)) return std::unexpected(std::move(*object));
      return std::unexpected(schema::with_json_fault_advice(
          McpError::make(ErrorCode::SchemaMismatch, fmt::format("Invalid JSON on line {}: {}",
                                                                line_number, value.error().text)),
          value.error().kind));
    }
    array.push_back(std::move(*value));
  }
  if (array.empty())
    return std::unexpected(
        McpError::make(ErrorCode::EmptyData, "JSON/JSONL file contained no records"));
  return array;
}

Expected<std::string> jsonl_to_json_array(std::string_view text) {
  if (starts_as_array(text)) return std::string(text);
  auto array = jsonl_records(text);
  if (!array) return std::unexpected(std::move(array).error());
  try {
    return array->dump();
  } catch (const std::exception& e) {
    return std::unexpected(McpError::make(
        ErrorCode::InternalError, fmt::format("Failed to serialize JSONL as array: {}", e.what())));
  }
}

namespace {

bool json_white_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The elements of a loaded array are read with U+0000 refused, one level in,
// each number a double would change kept as its text.
constexpr schema::JsonReadOptions kLoadElements{
    .refuse_nul = true, .depth = 1, .keep_number_text = true};

// A new pass over the scanned records, read on a thread of its own; the
// input must hold as many as the first pass counted.
engine::RecordPass passes_over(std::shared_ptr<JsonScan> scan) {
  return [scan]() -> Expected<engine::NextRecord> {
    if (auto back = scan->reader.rewind(); !back) return std::unexpected(std::move(back).error());
    return read_records_ahead(scan);
  };
}

// Every value of an integer or NUMERIC column that an override made so
// must fit it as it was written: the engine would round a fraction, or the
// digits past a scale, and the load would change the data. An inferred
// integer column saw every value already. One more pass over the records,
// taken only when such a column exists.
Expected<void> check_exact_values(const std::shared_ptr<JsonScan>& scan, const Columns& columns) {
  std::vector<std::pair<const Columns::value_type*, schema::ExactTarget>> checked;
  // The inferred type of each name (its first column), looked up once per
  // column: a record may have tens of thousands of keys.
  std::unordered_map<std::string_view, std::string_view> inferred;
  for (const auto& column : columns) {
    const auto target = schema::exact_target(column.type_name);
    if (!target) continue;
    if (inferred.empty()) {
      inferred.reserve(scan->columns.size());
      for (const auto& c : scan->columns) inferred.emplace(c.name, c.type_name);
    }
    const auto found = inferred.find(column.name);
    if (found != inferred.end() && found->second == column.type_name) continue;
    checked.emplace_back(&column, *target);
  }
  if (checked.empty()) return {};
  auto next = passes_over(scan)();
  if (!next) return std::unexpected(std::move(next).error());
  for (;;) {
    auto record = (*next)();
    if (!record) return std::unexpected(std::move(record).error());
    if (!*record) return {};
    const Json& r = **record;
    if (!r.is_object()) continue;
    for (const auto& [column, target] : checked) {
      const auto found = r.find(column->name);
      if (found == r.end() || schema::holds_exactly(*found, target)) continue;
      return std::unexpected(
          McpError::make(ErrorCode::SchemaMismatch,
                         fmt::format("Column '{}' of type {} cannot hold the value {} exactly",
                                     column->name, column->type_name, schema::dump_compact(*found)))
              .with_suggestion(schema::exact_value_suggestion(*found, target, column->name)));
    }
  }
}

// The table made from the scanned records' columns, the records sent as its
// rows.
Expected<LoadPlan> plan_scanned(const std::shared_ptr<JsonScan>& scan, const LoadRequest& request) {
  if (scan->fault) return std::unexpected(*scan->fault);
  auto columns = scan->columns;
  if (request.schema) {
    auto overridden = schema::apply_schema_overrides(std::move(columns), *request.schema);
    if (!overridden) return std::unexpected(std::move(overridden).error());
    columns = std::move(*overridden);
  }
  if (auto ok = check_names(request, columns); !ok) return std::unexpected(std::move(ok).error());
  if (auto ok = check_exact_values(scan, columns); !ok)
    return std::unexpected(std::move(ok).error());
  LoadPlan plan;
  plan.started = scan->started;
  plan.result.stats.schema_inference_ms = whole_ms_since(scan->started);
  plan.result.stats.operation = "load_data";
  plan.result.stats.table = request.table;
  plan.result.stats.file_format = "json";
  plan.result.columns = std::move(columns);
  const std::string table = qualified_table_name(request);
  plan.creates_from_columns = true;
  plan.create = create_table_statements(table, plan.result.columns, request.replaces());
  plan.widens_target = !request.replaces();
  plan.data = JsonRowsStep{table, scan->landing, passes_over(scan)};
  plan.source = scan;
  return plan;
}

// The first byte after JSON white space is "[".
bool json_array_text(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size() && json_white_space(text[i])) ++i;
  return i < text.size() && text[i] == '[';
}

}  // namespace

Expected<LoadPlan> plan_json_text(std::string_view text, const LoadRequest& request) {
  if (!json_array_text(text)) {
    // Not an array: the whole parse says what it is instead.
    auto parsed = schema::parse_json(text, {.refuse_nul = true});
    if (!parsed) return std::unexpected(schema::invalid_json_array(parsed.error()));
    if (parsed->is_object())
      return std::unexpected(one_json_object_error(*parsed, OneObjectSource::Data));
    auto columns = schema::infer_json_records(*parsed);
    if (!columns) return std::unexpected(std::move(columns).error());
    return std::unexpected(McpError::make(ErrorCode::InternalError, "JSON text is not an array"));
  }
  auto scan = scan_json_records(JsonRecordReader::over_text(text, kLoadElements));
  if (!scan) return std::unexpected(std::move(scan).error());
  auto plan = plan_scanned(*scan, request);
  if (!plan) return plan;
  plan->result.stats.bytes_read = text.size();
  if (text.size() > kLargeInlineThreshold)
    plan->result.stats.warning = std::string(kLargeInlineWarning);
  return plan;
}

Expected<JsonFile> JsonFile::read(const paths::CheckedPath& path) {
  auto reader = JsonRecordReader::open(path.canonical(), kLoadElements, path.given());
  if (!reader) return std::unexpected(std::move(reader).error());
  JsonFile out;
  out.file_ = path.canonical();
  out.is_array_ = reader->is_array();
  auto scan = scan_json_records(std::move(*reader));
  if (!scan) {
    // A faulty array is told when it is planned, as its parse always was.
    if (!out.is_array_ || scan.error().code == ErrorCode::FileNotFound)
      return std::unexpected(std::move(scan).error());
    out.fault_ = std::move(scan).error();
    return out;
  }
  out.scan_ = std::move(*scan);
  return out;
}

Expected<JsonFile> JsonFile::read_at_path(const paths::CheckedPath& path,
                                          std::string_view json_path) {
  auto found = find_json_path(path.canonical(), path.given(), json_path);
  if (!found) return std::unexpected(std::move(found).error());
  JsonFile out;
  out.file_ = path.canonical();
  out.is_array_ = true;
  if (!found->array) {
    auto array = jsonl_to_json_array(found->text);
    if (!array) return std::unexpected(std::move(array).error());
    out.text_ = std::make_shared<const std::string>(std::move(*array));
    return out;
  }
  auto reader = JsonRecordReader::open_part(out.file_, found->array->first, found->array->second,
                                            kLoadElements, path.given());
  if (!reader) return std::unexpected(std::move(reader).error());
  // Faults of the records are told when they are planned, as a text's are.
  auto scan = scan_json_records(std::move(*reader));
  if (!scan) {
    out.fault_ = std::move(scan).error();
    return out;
  }
  out.scan_ = std::move(*scan);
  return out;
}

Expected<LoadPlan> JsonFile::plan(const LoadRequest& request) const {
  if (fault_) return std::unexpected(*fault_);
  if (text_) {
    auto plan = plan_json_text(*text_, request);
    if (!plan) return plan;
    plan->result.stats.operation = "load_file";
    plan->result.stats.file_format = "json";
    plan->result.stats.bytes_read = file_size_or_zero(file_);
    // The records' reader looks into the text: both are kept for the load.
    using Held = std::pair<std::shared_ptr<const void>, std::shared_ptr<const std::string>>;
    plan->source = std::make_shared<const Held>(std::move(plan->source), text_);
    return plan;
  }
  auto plan = plan_scanned(scan_, request);
  if (!plan) return plan;
  auto& stats = plan->result.stats;
  stats.operation = "load_file";
  stats.file_format = is_array_ ? "json" : "jsonl";
  stats.bytes_read = file_size_or_zero(file_);
  stats.warning.reset();
  return plan;
}

}  // namespace rurezor::ingest
