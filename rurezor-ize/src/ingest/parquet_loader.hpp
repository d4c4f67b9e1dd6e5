// Parquet loads: the engine reads the file itself through external(…); the
// system reads only the footer, to know the columns and which of them an
// override casts. The plan itself is a row of the format table
// (ingest/file_plan.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ingest/request.hpp"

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

/// The footer read through the open file (named `shown` in messages) and
/// the overrides (any map, an empty one included) applied.
[[nodiscard]] ingest::Expected<ParquetColumns> infer_parquet_file_schema(
    const ingest::OpenedFile& file, std::string_view shown,
    const std::optional<schema::SchemaOverrides>& overrides);

}  // namespace rurezor::ingest_arrow
