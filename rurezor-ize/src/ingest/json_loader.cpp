#include "ingest/json_loader.hpp"

#include <fmt/format.h>

#include "ingest/merge.hpp"
#include "platform/text/utf8.hpp"

namespace rurezor::ingest {
namespace {

using errors::ErrorCode;
using Clock = std::chrono::steady_clock;

Expected<IngestResult> load_parsed(engine::Engine& engine, const Json& records,
                                   const LoadRequest& request, Clock::time_point started);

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

Expected<IngestResult> load_json_file(engine::Engine& engine, const paths::CheckedPath& path,
                                      const LoadRequest& request) {
  const std::filesystem::path file{path.given()};
  auto text = read_text_file(file);
  if (!text) return std::unexpected(cannot_read_file(text.error()));
  const bool is_array = starts_as_array(*text);
  Expected<IngestResult> result = [&]() -> Expected<IngestResult> {
    if (is_array) return load_json_records(engine, *text, request);
    auto records = jsonl_records(*text);
    if (!records) return std::unexpected(std::move(records).error());
    std::string().swap(*text);
    return load_json_values(engine, *records, request, JsonSource::Lines);
  }();
  if (!result) return std::unexpected(std::move(result).error());
  result->stats.operation = "load_file";
  result->stats.file_format = is_array ? "json" : "jsonl";
  result->stats.bytes_read = file_size_or_zero(file);
  result->stats.warning.reset();
  return result;
}

Expected<IngestResult> load_json_records(engine::Engine& engine, std::string_view text,
                                         const LoadRequest& request) {
  if (request.is_merge()) {
    return merge_via_temp_table(engine, request, [&](const LoadRequest& temp) {
      return load_json_records(engine, text, temp);
    });
  }
  const auto started = Clock::now();
  // One parse serves inference and the rows; strings and keys holding U+0000
  // are refused here, before any statement is sent.
  auto parsed = schema::parse_json(text, {.refuse_nul = true});
  if (!parsed) return std::unexpected(schema::invalid_json_array(parsed.error()));
  auto result = load_parsed(engine, *parsed, request, started);
  if (!result) return result;
  result->stats.bytes_read = text.size();
  if (text.size() > kLargeInlineThreshold) result->stats.warning = std::string(kLargeInlineWarning);
  return result;
}

Expected<IngestResult> load_json_values(engine::Engine& engine, const Json& records,
                                        const LoadRequest& request, JsonSource source) {
  if (request.is_merge()) {
    return merge_via_temp_table(engine, request, [&](const LoadRequest& temp) {
      return load_json_values(engine, records, temp, source);
    });
  }
  if (source == JsonSource::Lines) {
    // Judged as the text of their array would be, without writing it.
    if (auto fault = schema::fault_when_read_back(records, {.refuse_nul = true}))
      return std::unexpected(schema::invalid_json_array(*fault));
  }
  return load_parsed(engine, records, request, Clock::now());
}

namespace {

Expected<IngestResult> load_parsed(engine::Engine& engine, const Json& records,
                                   const LoadRequest& request, Clock::time_point started) {
  auto columns = schema::infer_json_records(records);
  if (!columns) return std::unexpected(std::move(columns).error());
  if (request.schema) {
    auto overridden = schema::apply_schema_overrides(std::move(*columns), *request.schema);
    if (!overridden) return std::unexpected(std::move(overridden).error());
    columns = std::move(overridden);
  }
  if (auto ok = check_names(request, *columns); !ok) return std::unexpected(std::move(ok).error());
  IngestResult result;
  result.stats.schema_inference_ms = whole_ms_since(started);
  result.stats.operation = "load_data";
  result.stats.table = request.table;
  result.stats.file_format = "json";

  const engine::LoadTarget target{request.table, request.database};
  const auto& rows = records.get_ref<const Json::array_t&>();
  auto loaded = engine.with_transaction([&](orvandb::Connection&) {
    return engine::load_json_rows(engine, target, *columns, request.existing_table(), rows);
  });
  if (!loaded) return std::unexpected(std::move(loaded).error());
  result.rows = *loaded;
  result.stats.rows = *loaded;
  result.columns = std::move(*columns);
  result.stats.elapsed_ms = whole_ms_since(started);
  return result;
}

}  // namespace

}  // namespace rurezor::ingest
