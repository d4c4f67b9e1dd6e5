#pragma once
// Writing a query's rows as a new Iceberg table (format version 2, one append
// snapshot, unpartitioned) under a folder: Parquet data files, an Avro
// manifest and manifest list, the metadata JSON and the version hint.

#include <duckdb.h>

#include <cstdint>
#include <optional>
#include <string>

#include "engine/outcome.hpp"

namespace orvand::iceberg {

struct WriteOptions {
  std::string codec = "snappy";  // a DuckDB COMPRESSION name
  std::optional<std::int64_t> rows_per_row_group;
  std::optional<std::int64_t> max_file_size;  // bytes per data file
  // The absolute folder that the table's files name, when it is not the one
  // written to (a table made elsewhere and moved into place afterwards).
  std::optional<std::string> location;
};

/// Writes the rows of `query` (already rewritten for DuckDB) under `dir`,
/// which must not hold a table yet; the files name `options.location` in
/// place of `dir` when it is given. COPY <rows> on success.
[[nodiscard]] engine::Outcome write_table(duckdb_connection conn, const std::string& query,
                                          const std::string& dir, const WriteOptions& options);

}  // namespace orvand::iceberg
