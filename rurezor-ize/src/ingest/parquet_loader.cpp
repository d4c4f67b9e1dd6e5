/*
 * Plans a Parquet load without reading a row: the footer gives the columns, the request's
 * overrides may change their types, and both column lists become one SQL statement for the engine
 * to run later. plan_parquet_file takes these steps in order and returns the first error instead
 * of a plan. Replace and append share the statement builder and differ in the statements and
 * follow-up work around it.
 */
#include "ingest/parquet_loader.hpp"

#include <fmt/format.h>

#include <chrono>

#include "ingest/file_plan.hpp"
#include "ingest/reading.hpp"
#include "orvandb/names.hpp"
#include "platform/text/glob_pattern.hpp"
#include "platform/text/utf8.hpp"
#include "schema/overrides.hpp"
#include "sql/sql_util.hpp"

namespace rurezor::ingest_arrow {

namespace names = orvandb::names;

std::string parquet_select_list(const schema::Columns& file_columns,
                                const schema::Columns& effective_columns) {
  std::string out;
  // Columns are paired by position, not by name, so the overrides must keep the file's order. The
  // shorter length bounds the loop, and columns beyond it are left out of the select.
  const std::size_t n = std::min(file_columns.size(), effective_columns.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    const std::string quoted = names::quote_identifier(file_columns[i].name);
    if (effective_columns[i].type_name == file_columns[i].type_name) {
      out += quoted;
    } else {
      // The alias keeps the file's column name on the cast value, since CREATE TABLE AS names its
      // columns after the select's output.
      out += fmt::format("{}::{} AS {}", quoted, effective_columns[i].type_name, quoted);
    }
  }
  return out;
}

std::string parquet_load_sql(std::string_view table, std::string_view path,
                             std::string_view select_list, bool replace,
                             const std::optional<std::string>& database,
                             std::string_view insert_columns) {
  const std::string target = sql_util::target_table_name(database, table);
  // The third piece brings its own leading space: " AS" for a replace, " (…)" for an append. A
  // replace ignores `insert_columns`.
  return fmt::format("{} {}{} SELECT {} FROM external({}, FORMAT => 'parquet')",
                     replace ? "CREATE TABLE" : "INSERT INTO", target,
                     replace ? std::string(" AS") : fmt::format(" {}", insert_columns), select_list,
                     names::quote_literal(platform::literal_glob_pattern(path)));
}

ingest::Expected<ParquetColumns> infer_parquet_file_schema(
    const ingest::OpenedFile& file, std::string_view shown,
    const std::optional<schema::SchemaOverrides>& overrides) {
  auto file_columns = read_parquet_schema(file, shown);
  if (!file_columns) return std::unexpected(std::move(file_columns).error());
  // A copy, because parquet_select_list later compares the footer's types with the overridden ones
  // to find the casts.
  schema::Columns effective = *file_columns;
  if (overrides) {
    auto overridden = schema::apply_schema_overrides(std::move(effective), *overrides);
    if (!overridden) return std::unexpected(std::move(overridden).error());
    effective = std::move(*overridden);
  }
  return ParquetColumns{std::move(*file_columns), std::move(effective)};
}

ingest::Expected<ingest::LoadPlan> plan_parquet_file(const paths::CheckedPath& path,
                                                     const ingest::LoadRequest& request) {
  ingest::LoadPlan plan;
  plan.started = std::chrono::steady_clock::now();
  // Opened once: judged on this descriptor, its footer read through it. The
  // engine reads the file itself by its resolved name.
  auto file = open_for_reading(path.canonical(), path.given());
  if (!file) return std::unexpected(std::move(file).error());
  auto columns = infer_parquet_file_schema(*file, path.given(), request.schema);
  if (!columns) return std::unexpected(std::move(columns).error());
  if (auto ok = ingest::check_names(request, columns->effective); !ok)
    return std::unexpected(std::move(ok).error());

  // A replace's rows are counted after COMMIT; that count is the answer.
  const bool replace = request.replaces();
  const std::string target = ingest::qualified_table_name(request);
  // Needed because the data step is a plain CREATE TABLE, which fails if the table exists. The
  // pooled runner sends both in one transaction, so a failed load brings the old table back.
  if (replace) plan.create.push_back(fmt::format("DROP TABLE IF EXISTS {}", target));
  // An append adds the columns the table lacks and fills the columns of the
  // file's names.
  plan.widens_target = !replace;
  plan.data = ingest::StatementStep{
      parquet_load_sql(request.table, platform::utf8::lossy_per_byte(path.for_engine().native()),
                       parquet_select_list(columns->file, columns->effective), replace,
                       request.database, sql_util::column_list(columns->effective))};
  // An append gets no recount: load_pooled then reports the count its INSERT returned.
  if (replace) plan.recount = ingest::Recount::of(target, "parquet");

  // Moved only here, after the select list and insert list above have read these columns.
  plan.result.columns = std::move(columns->effective);
  plan.result.stats.operation = "load_file";
  plan.result.stats.table = request.table;
  plan.result.stats.file_format = "parquet";
  plan.result.stats.schema_inference_ms = 0;
  plan.result.stats.bytes_read = file->size();
  return plan;
}

}  // namespace rurezor::ingest_arrow
