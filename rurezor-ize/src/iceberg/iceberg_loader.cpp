/*
 * Turns a request for an Iceberg table folder into SQL text and runs it through the shared load
 * runner. load_iceberg hands the runner a callback that builds the plan, and the plan's data step
 * is the single statement from iceberg_load_sql. No columns are inferred here, so they are filled
 * in from the engine's description once the load has succeeded.
 */
#include "iceberg/iceberg_loader.hpp"

#include <fmt/format.h>

#include <chrono>

#include "ingest/engine_runner.hpp"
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
    // An entry that is not an object, or lacks a field, still adds a column with defaults, so
    // positions keep matching the description.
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
  // The version is an integer and goes in unquoted, unlike the file name: 3 gives ", version_as_of
  // => 3".
  if (request.version_as_of) args += fmt::format(", version_as_of => {}", *request.version_as_of);
  const std::string target = names::quote_identifier(table);
  if (replace) return fmt::format("CREATE TABLE {} AS SELECT * FROM external({})", target, args);
  return fmt::format("INSERT INTO {} SELECT * FROM external({})", target, args);
}

ingest::Expected<ingest::LoadPlan> plan_iceberg(const paths::CheckedPath& path,
                                                const IcebergLoadRequest& request) {
  ingest::LoadPlan plan;
  plan.started = std::chrono::steady_clock::now();
  if (!path.is_directory())
    return std::unexpected(McpError::make(
        ErrorCode::UnsupportedFormat,
        fmt::format("Iceberg path must be a directory (the table root with a `metadata/` subdir), "
                    "not a file: {}",
                    path.given())));
  // Every mode except Append counts as a replace, so a mode added later would drop the table
  // unless handled here.
  const bool replace = request.mode != ingest::LoadMode::Append;
  const std::string target = names::quote_identifier(request.table);
  // The CREATE TABLE below has no OR REPLACE and would fail on an existing table, so the drop must
  // come first. An append adds no such step and needs the table to exist.
  if (replace) plan.create.push_back(fmt::format("DROP TABLE IF EXISTS {}", target));
  plan.data = ingest::StatementStep{iceberg_load_sql(
      request.table, platform::utf8::lossy_per_byte(path.for_engine().native()), request, replace)};
  if (replace) plan.recount = ingest::Recount::of(target, "Iceberg");
  plan.result.stats.operation = "load_iceberg";
  plan.result.stats.table = request.table;
  plan.result.stats.file_format = "iceberg";
  plan.result.stats.schema_inference_ms = 0;
  plan.result.stats.bytes_read = 0;
  plan.result.stats.bytes_stored = 0;
  return plan;
}

ingest::Expected<ingest::IngestResult> load_iceberg(engine::Engine& engine,
                                                    const paths::CheckedPath& path,
                                                    const IcebergLoadRequest& request) {
  ingest::LoadRequest load;
  load.table = request.table;
  load.mode = request.mode;
  // Only the table and mode travel in `load`; the metadata file name and version reach the plan
  // through the captured request.
  auto result = ingest::load_on_engine(
      engine, load, [&](const ingest::LoadRequest&) { return plan_iceberg(path, request); });
  if (!result) return result;
  // The engine made the table: its columns are the engine's description.
  if (auto description = engine.describe_table(request.table); description)
    result->columns = described_columns(*description);
  // A failed description is not an error: the load has already succeeded, so the result goes back
  // with its columns untouched.
  return result;
}

}  // namespace rurezor::iceberg
