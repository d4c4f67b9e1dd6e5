#include "ingest/json_loader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ingest/engine_runner.hpp"
#include "platform/text/utf8.hpp"
#include "schema/type_names.hpp"

namespace rurezor::ingest {
namespace {

using errors::ErrorCode;
using Clock = std::chrono::steady_clock;

// Leading Unicode white space skipped, then "[" decides.
bool starts_as_array(std::string_view text) noexcept {
  return platform::utf8::trim_white_space(text).starts_with('[');
}

// The paths (a key, or a key and one under it) whose value is a non-empty
// array of objects: where the records of a wrapped document are.
std::vector<std::string> record_array_paths(const Json& object) {
  const auto holds_records = [](const Json& v) {
    return v.is_array() && !v.empty() && v.front().is_object();
  };
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) {
    if (holds_records(value)) {
      out.push_back(key);
    } else if (value.is_object()) {
      for (const auto& [inner, nested] : value.items())
        if (holds_records(nested)) out.push_back(key + "." + inner);
    }
  }
  return out;
}

// A text that failed as JSON Lines and reads as one JSON object (a
// pretty-printed document, a GeoJSON collection): its own error, naming
// where its records are.
std::optional<McpError> one_object_error(std::string_view text) {
  auto whole = schema::parse_json(text);
  if (!whole || !whole->is_object()) return std::nullopt;
  const auto paths = record_array_paths(*whole);
  constexpr std::size_t kShown = 10;
  std::string named;
  for (std::size_t i = 0; i < paths.size() && i < kShown; ++i)
    named += fmt::format("{}'{}'", i == 0 ? "" : ", ", paths[i]);
  if (paths.size() > kShown) named += fmt::format(" and {} more", paths.size() - kShown);
  if (paths.empty()) {
    return McpError::make(ErrorCode::SchemaMismatch,
                          "The file is one JSON object, not an array of records or JSON Lines, "
                          "and none of its keys holds an array of objects")
        .with_suggestion(
            "Point json_extract_path at the array of records inside it, or load a JSON array "
            "of objects");
  }
  return McpError::make(ErrorCode::SchemaMismatch,
                        fmt::format("The file is one JSON object, not an array of records or "
                                    "JSON Lines; keys holding arrays of objects: {}",
                                    named))
      .with_suggestion(fmt::format(
          "Load the records with json_extract_path, for example \"json_extract_path\": \"{}\"",
          paths.front()));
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
        if (auto object = one_object_error(text)) return std::unexpected(std::move(*object));
      return std::unexpected(
          McpError::make(ErrorCode::SchemaMismatch,
                         fmt::format("Invalid JSON on line {}: {}", line_number, value.error())));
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

// The range of an integer column type; none for every other type.
std::optional<std::pair<std::int64_t, std::int64_t>> integer_range(std::string_view type_name) {
  const auto type = schema::parse_sql_type(type_name);
  if (!type) return std::nullopt;
  using Kind = schema::SqlType::Kind;
  switch (type->kind()) {
    case Kind::SmallInt:
      return std::pair<std::int64_t, std::int64_t>{INT16_MIN, INT16_MAX};
    case Kind::Int:
      return std::pair<std::int64_t, std::int64_t>{INT32_MIN, INT32_MAX};
    case Kind::BigInt:
      return std::pair<std::int64_t, std::int64_t>{INT64_MIN, INT64_MAX};
    default:
      return std::nullopt;
  }
}

// Whether an integer column holds the value exactly: null, a whole number in
// range (12.0 included), or a text of one (as the engine would read it), never a fraction,
// an exponent, a truth value or a nested value.
bool holds_exactly(const Json& value, std::pair<std::int64_t, std::int64_t> range) {
  if (value.is_null()) return true;
  if (value.is_number_integer()) {
    if (value.is_number_unsigned())
      return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(range.second);
    const auto v = value.get<std::int64_t>();
    return v >= range.first && v <= range.second;
  }
  if (value.is_number_float()) {
    // A number written with a fraction part of zero (12.0) is still whole.
    const double d = value.get<double>();
    return std::isfinite(d) && std::trunc(d) == d && d >= static_cast<double>(range.first) &&
           d < -static_cast<double>(range.first);
  }
  if (!value.is_string()) return false;
  auto text = platform::utf8::trim_white_space(value.get_ref<const std::string&>());
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc{} && end == text.data() + text.size() && v >= range.first &&
         v <= range.second;
}

// Every value of an integer column must fit it as it is: the engine would
// round a fraction and the load would change the data.
Expected<void> check_integer_values(const Json& records, const Columns& columns) {
  for (const auto& column : columns) {
    const auto range = integer_range(column.type_name);
    if (!range) continue;
    for (const auto& record : records) {
      if (!record.is_object()) continue;
      const auto found = record.find(column.name);
      if (found == record.end() || holds_exactly(*found, *range)) continue;
      return std::unexpected(
          McpError::make(ErrorCode::SchemaMismatch,
                         fmt::format("Column '{}' of type {} cannot hold the value {} exactly",
                                     column.name, column.type_name, found->dump())));
    }
  }
  return {};
}

// Infers the columns of parsed records; the table is made from them and the
// records sent as its rows.
Expected<LoadPlan> plan_parsed(const Json& records, const LoadRequest& request,
                               Clock::time_point started) {
  auto columns = schema::infer_json_records(records);
  if (!columns) return std::unexpected(std::move(columns).error());
  if (request.schema) {
    auto overridden = schema::apply_schema_overrides(std::move(*columns), *request.schema);
    if (!overridden) return std::unexpected(std::move(overridden).error());
    columns = std::move(overridden);
  }
  if (auto ok = check_names(request, *columns); !ok) return std::unexpected(std::move(ok).error());
  if (auto ok = check_integer_values(records, *columns); !ok)
    return std::unexpected(std::move(ok).error());
  LoadPlan plan;
  plan.started = started;
  plan.result.stats.schema_inference_ms = whole_ms_since(started);
  plan.result.stats.operation = "load_data";
  plan.result.stats.table = request.table;
  plan.result.stats.file_format = "json";
  plan.result.columns = std::move(*columns);
  const std::string table = qualified_table_name(request);
  plan.creates_from_columns = true;
  plan.create = create_table_statements(table, plan.result.columns, request.replaces());
  plan.widens_target = !request.replaces();
  plan.data = JsonRowsStep{table, records.get_ref<const Json::array_t&>()};
  return plan;
}

// Records parsed a line at a time, judged as the text of their array would
// be, without writing it.
Expected<LoadPlan> plan_json_lines(const Json& records, const LoadRequest& request) {
  if (auto fault = schema::fault_when_read_back(records, {.refuse_nul = true}))
    return std::unexpected(schema::invalid_json_array(*fault));
  return plan_parsed(records, request, Clock::now());
}

}  // namespace

Expected<LoadPlan> plan_json_text(std::string_view text, const LoadRequest& request) {
  const auto started = Clock::now();
  // One parse serves inference and the rows; strings and keys holding U+0000
  // are refused here, before any statement is sent.
  auto parsed = schema::parse_json(text, {.refuse_nul = true});
  if (!parsed) return std::unexpected(schema::invalid_json_array(parsed.error()));
  auto records = std::make_shared<const Json>(std::move(*parsed));
  auto plan = plan_parsed(*records, request, started);
  if (!plan) return plan;
  plan->source = std::move(records);
  plan->result.stats.bytes_read = text.size();
  if (text.size() > kLargeInlineThreshold)
    plan->result.stats.warning = std::string(kLargeInlineWarning);
  return plan;
}

Expected<JsonFile> JsonFile::read(const std::filesystem::path& file) {
  auto text = read_text_file(file);
  if (!text) return std::unexpected(cannot_read_file(text.error()));
  JsonFile out;
  out.file_ = file;
  out.is_array_ = starts_as_array(*text);
  if (out.is_array_) {
    out.text_ = std::move(*text);
    return out;
  }
  auto records = jsonl_records(*text);
  if (!records) return std::unexpected(std::move(records).error());
  std::string().swap(*text);
  out.records_ = std::move(*records);
  return out;
}

Expected<LoadPlan> JsonFile::plan(const LoadRequest& request) const {
  if (is_array_) return plan_json_text(text_, request);
  return plan_json_lines(*records_, request);
}

void JsonFile::label(IngestResult& result) const {
  result.stats.operation = "load_file";
  result.stats.file_format = is_array_ ? "json" : "jsonl";
  result.stats.bytes_read = file_size_or_zero(file_);
  result.stats.warning.reset();
}

Expected<IngestResult> load_json_file(engine::Engine& engine, const paths::CheckedPath& path,
                                      const LoadRequest& request) {
  auto file = JsonFile::read(path.given());
  if (!file) return std::unexpected(std::move(file).error());
  auto result =
      load_on_engine(engine, request, [&](const LoadRequest& r) { return file->plan(r); });
  if (result) file->label(*result);
  return result;
}

Expected<IngestResult> load_json_records(engine::Engine& engine, std::string_view text,
                                         const LoadRequest& request) {
  return load_on_engine(engine, request,
                        [&](const LoadRequest& r) { return plan_json_text(text, r); });
}

}  // namespace rurezor::ingest
