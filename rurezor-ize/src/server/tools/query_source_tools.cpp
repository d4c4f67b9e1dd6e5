// The query tools over data that is not kept: `query_data` (inline CSV or
// JSON text) and `query_file` (a local data file). Each loads into a
// temporary table of the primary database, answers one read-only query and
// drops the table again.

#include <filesystem>
#include <optional>
#include <string>

#include "ingest/csv_loader.hpp"
#include "ingest/file_plan.hpp"
#include "ingest/json_loader.hpp"
#include "paths/paths.hpp"
#include "platform/text/utf8.hpp"
#include "server/gates/load_gate.hpp"
#include "server/tools/ingest_support.hpp"
#include "server/tools/tool_bodies.hpp"
#include "server/tools/tool_results.hpp"

namespace rurezor::server {

namespace {

// The file name without its last extension; "file" when there is none to take.
std::string default_table_of(std::string_view path) {
  // Only the text of the path is taken apart here; the disk is not touched, so the file need not
  // exist.
  const std::filesystem::path p{std::string(path)};
  const std::string name = p.filename().string();
  // A path that ends in a slash has an empty file name, and "." and ".." come back as file names
  // of their own; none of them can name a table.
  if (name.empty() || name == "." || name == "..") return "file";
  const auto dot = name.rfind('.');
  // Only the last extension goes: "sales.2024.csv" gives "sales.2024". A dot in first place marks
  // a hidden file, not an extension, so ".env" stays whole.
  std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  // File names can be arbitrary bytes on some platforms, and a stem that is not valid UTF-8 is
  // replaced rather than passed on as a table name.
  if (stem.empty() || !platform::utf8::is_valid(stem)) return "file";
  return stem;
}

// Everything that can be refused without reading the data (the gate, the SQL, the schema) is
// settled first, so those refusals come before the temporary table is asked for.
Result<Json> run_query_data(const LoadCallContext& ctx, EngineView& view,
                            const params::QueryDataParams& record) {
  auto gate = ctx.open(view);
  if (!gate) return std::unexpected(std::move(gate).error());
  if (auto refused = tools::refuse_writing_sql("query_data", record.sql))
    return std::unexpected(std::move(*refused));
  const std::string table = record.table_name.value_or("data");
  // A format the caller names is taken as it stands; the text is sniffed only when none is given.
  const std::string format =
      record.format ? *record.format : std::string(tools::sniff_inline_format(record.data));
  auto overrides = schema::parse_schema_param(record.schema);
  if (!overrides) return std::unexpected(std::move(overrides).error());
  // The gate hands the callback a request for the temporary table; the callback adds the schema
  // and loads through the same gate, and the gate then answers the SQL.
  return gate->query_over_temp_table(record.sql, table, [&](ingest::LoadRequest request) {
    // The overrides are moved out, so this callback is good for one call; a second would load with
    // a moved-from schema.
    request.schema = std::move(*overrides);
    return gate->load(request, [&](const ingest::LoadRequest& r) {
      // Any format other than "csv" is planned as JSON.
      return format == "csv" ? ingest::plan_csv_text(record.data, r)
                             : ingest::plan_json_text(record.data, r);
    });
  });
}

Result<Json> run_query_file(const LoadCallContext& ctx, EngineView& view,
                            const params::QueryFileParams& record) {
  auto gate = ctx.open(view);
  if (!gate) return std::unexpected(std::move(gate).error());
  // The path is checked before the SQL, so when both are bad the caller hears about the path.
  auto checked = paths::validate_input_path(record.path, "data file");
  if (!checked) return std::unexpected(std::move(checked).error());
  if (auto refused = tools::refuse_writing_sql("query_file", record.sql))
    return std::unexpected(std::move(*refused));
  // The default comes from the path as the caller wrote it: "/tmp/sales.csv" can be queried as
  // "sales".
  const std::string table = record.table_name.value_or(default_table_of(record.path));
  auto overrides = schema::parse_schema_param(record.schema);
  if (!overrides) return std::unexpected(std::move(overrides).error());
  // The return type is spelled out because the error paths return std::unexpected while the last
  // one returns the load's own result, and a lambda cannot deduce one type from both.
  return gate->query_over_temp_table(
      record.sql, table,
      [&](ingest::LoadRequest request) -> ingest::Expected<ingest::IngestResult> {
        request.schema = std::move(*overrides);
        // The plan reads the checked path, not the raw one in the record. It is made before the
        // load, so a file that cannot be planned ends the call without reaching the gate's load.
        auto plan =
            ingest::plan_file(*checked, {ingest::FileRoad::Session, record.json_extract_path});
        if (!plan) return std::unexpected(std::move(plan).error());
        auto loaded = gate->load(request, *plan);
        // The value a JSON path picked out is answered as this tool's own read.
        if (loaded && record.json_extract_path) loaded->stats.operation = "query_file";
        return loaded;
      });
}

}  // namespace

ToolOutcome tool_query_data(LoadCallContext& ctx, params::QueryDataParams record) {
  return tools::answer(
      ctx.server.with_engine([&](EngineView& view) { return run_query_data(ctx, view, record); }));
}

ToolOutcome tool_query_file(LoadCallContext& ctx, params::QueryFileParams record) {
  return tools::answer(
      ctx.server.with_engine([&](EngineView& view) { return run_query_file(ctx, view, record); }));
}

}  // namespace rurezor::server
