#include "ingest/json_loader.hpp"

#include <fmt/format.h>

#include "ingest/merge.hpp"
#include "platform/text/utf8.hpp"

namespace rurezor::ingest {
namespace {

using errors::ErrorCode;
using Clock = std::chrono::steady_clock;

// Leading Unicode white space skipped, then "[" decides.
bool starts_as_array(std::string_view text) noexcept {
  return platform::utf8::trim_white_space(text).starts_with('[');
}

}  // namespace

Expected<std::string> jsonl_to_json_array(std::string_view text) {
  if (starts_as_array(text)) return std::string(text);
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
  try {
    return array.dump();
  } catch (const std::exception& e) {
    return std::unexpected(McpError::make(
        ErrorCode::InternalError, fmt::format("Failed to serialize JSONL as array: {}", e.what())));
  }
}

Expected<IngestResult> load_json_file(engine::Engine& engine, std::string_view path,
                                      const LoadRequest& request) {
  const std::filesystem::path file{std::string(path)};
  std::error_code ec;
  (void)std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(file, ec)) return std::unexpected(file_not_found(path));
  auto text = read_text_file(file);
  if (!text) return std::unexpected(cannot_read_file(text.error()));
  auto array = jsonl_to_json_array(*text);
  if (!array) return std::unexpected(std::move(array).error());
  const bool is_array = starts_as_array(*text);
  std::string().swap(*text);
  auto result = load_json_records(engine, *array, request);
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
  auto columns = schema::infer_json_records(*parsed);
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
  result.stats.bytes_read = text.size();

  const engine::LoadTarget target{request.table, request.database};
  const auto& records = parsed->get_ref<const Json::array_t&>();
  auto rows = engine.with_transaction([&](orvandb::Connection&) {
    return engine::load_json_rows(engine, target, *columns, request.existing_table(), records);
  });
  if (!rows) return std::unexpected(std::move(rows).error());
  result.rows = *rows;
  result.stats.rows = *rows;
  result.columns = std::move(*columns);
  result.stats.elapsed_ms = whole_ms_since(started);
  if (text.size() > kLargeInlineThreshold) result.stats.warning = std::string(kLargeInlineWarning);
  return result;
}

}  // namespace rurezor::ingest
