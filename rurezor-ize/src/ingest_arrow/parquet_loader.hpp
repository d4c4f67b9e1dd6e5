// Parquet loads: the engine reads the file itself through external(…); the
// system reads only the footer, to know the columns and which of them an
// override casts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.hpp"
#include "ingest/load_plan.hpp"
#include "ingest/request.hpp"
#include "ingest/row_counts.hpp"
#include "paths/paths.hpp"

namespace rurezor::ingest_arrow {

/// `"a", "b"::BIGINT AS "b"`: a cast wherever the effective type text
/// differs byte for byte from the file's.
[[nodiscard]] std::string parquet_select_list(const schema::Columns& file_columns,
                                              const schema::Columns& effective_columns);

/// CREATE TABLE … AS SELECT {list} FROM external('…', FORMAT => 'parquet'),
/// or the INSERT INTO … ({insert_columns}) SELECT of an append. The engine
/// reads the path as a glob pattern, so it is written as one that matches
/// only this file.
[[nodiscard]] std::string parquet_load_sql(std::string_view table, std::string_view path,
                                           std::string_view select_list, bool replace,
                                           const std::optional<std::string>& database,
                                           std::string_view insert_columns);

struct ParquetColumns {
  schema::Columns file;       // as the footer gives them
  schema::Columns effective;  // with the request's overrides applied
};

/// The footer read and the overrides (any map, an empty one included)
/// applied; both loaders' file work.
[[nodiscard]] ingest::Expected<ParquetColumns> infer_parquet_file_schema(
    std::string path, std::optional<schema::SchemaOverrides> overrides);

/// The path resolved, the footer read and the overrides applied, the names
/// checked; a replace's DROP, the INSERT or CREATE … SELECT, and for a
/// replace the row count read after COMMIT.
[[nodiscard]] ingest::Expected<ingest::LoadPlan> plan_parquet_file(
    const paths::CheckedPath& path, const ingest::LoadRequest& request);

[[nodiscard]] ingest::Expected<ingest::IngestResult> load_parquet_file(
    engine::Engine& engine, const paths::CheckedPath& path, const ingest::LoadRequest& request);

// The engine runner's reading of a row count, as the Iceberg loader names it.
using ingest::count_field;

}  // namespace rurezor::ingest_arrow
