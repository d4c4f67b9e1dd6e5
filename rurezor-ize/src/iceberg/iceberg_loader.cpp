#include "iceberg/iceberg_loader.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "engine/transactions.hpp"
#include "ingest_arrow/parquet_loader.hpp"
#include "orvandb/names.hpp"
#include "platform/text/utf8.hpp"

namespace rurezor::iceberg {
namespace {

using errors::ErrorCode;
using errors::McpError;
using ingest::Json;
namespace names = orvandb::names;

// The columns of the engine's description of the new table; empty when the
// description has none in the expected shape.
ingest::Columns described_columns(const Json& description) {
  ingest::Columns out;
  const auto columns = description.find("columns");
  if (columns == description.end() || !columns->is_array()) return out;
  for (const auto& c : *columns) {
    schema::InferredColumn col;
    if (c.is_object()) {
      if (auto n = c.find("name"); n != c.end() && n->is_string()) col.name = n->get<std::string>();
      if (auto t = c.find("type"); t != c.end() && t->is_string())
        col.type_name = t->get<std::string>();
      if (auto n = c.find("nullable"); n != c.end() && n->is_boolean())
        col.nullable = n->get<bool>();
    }
    out.push_back(std::move(col));
  }
  return out;
}

}  // namespace

std::string iceberg_load_sql(std::string_view table, std::string_view canonical_path,
                             const IcebergLoadRequest& request, bool replace) {
  std::string args = names::quote_literal(canonical_path) + ", format => 'iceberg'";
  if (request.metadata_filename)
    args += ", metadata_filename => " + names::quote_literal(*request.metadata_filename);
  if (request.version_as_of) args += fmt::format(", version_as_of => {}", *request.version_as_of);
  const std::string target = names::quote_identifier(table);
  if (replace) return fmt::format("CREATE TABLE {} AS SELECT * FROM external({})", target, args);
  return fmt::format("INSERT INTO {} SELECT * FROM external({})", target, args);
}

ingest::Expected<ingest::IngestResult> load_iceberg(engine::Engine& engine,
                                                    const paths::CheckedPath& checked,
                                                    const IcebergLoadRequest& request) {
  const auto started = std::chrono::steady_clock::now();
  const std::string& path = checked.given();
  if (!checked.is_directory())
    return std::unexpected(McpError::make(
        ErrorCode::UnsupportedFormat,
        fmt::format("Iceberg path must be a directory (the table root with a `metadata/` subdir), "
                    "not a file: {}",
                    path)));
  const std::string canonical_text = platform::utf8::lossy_per_byte(checked.canonical().native());

  const bool replace = request.mode != ingest::LoadMode::Append;
  const std::string statement = iceberg_load_sql(request.table, canonical_text, request, replace);
  const engine::LoadTarget target{request.table, std::nullopt};
  auto loaded = engine.with_transaction([&](orvandb::Connection&) {
    return engine::load_by_statement(
        engine, target, replace ? engine::ExistingTable::Replace : engine::ExistingTable::Keep,
        statement);
  });
  if (!loaded) return std::unexpected(std::move(loaded).error());

  std::uint64_t rows = *loaded;
  if (replace) {
    auto counted = engine.query_json(
        fmt::format("SELECT COUNT(*) FROM {}", names::quote_identifier(request.table)));
    if (!counted) return std::unexpected(std::move(counted).error());
    auto n = ingest_arrow::count_field(*counted);
    if (!n)
      return std::unexpected(McpError::make(ErrorCode::InternalError,
                                            "Could not read row count after Iceberg ingest"));
    rows = *n;
  }

  ingest::IngestResult result;
  if (auto description = engine.describe_table(request.table); description)
    result.columns = described_columns(*description);
  result.rows = rows;
  result.stats.operation = "load_iceberg";
  result.stats.table = request.table;
  result.stats.file_format = "iceberg";
  result.stats.rows = rows;
  result.stats.schema_inference_ms = 0;
  result.stats.bytes_read = 0;
  result.stats.bytes_stored = 0;
  result.stats.elapsed_ms = ingest::whole_ms_since(started);
  return result;
}

}  // namespace rurezor::iceberg
