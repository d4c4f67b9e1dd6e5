#pragma once
// Reading an Iceberg table folder under external(…, format => 'iceberg'):
// the metadata file, the chosen snapshot, its manifest list and manifests,
// and the data files they name, as one table expression over DuckDB's
// Parquet reader.

#include <duckdb.h>

#include <expected>
#include <string>

#include "sql/external.hpp"
#include "sql/sql_error.hpp"

namespace orvand::iceberg {

/// The parenthesised subquery for the call; options metadata_filename and
/// version_as_of.
[[nodiscard]] std::expected<std::string, sql::SqlError> iceberg_source(
    duckdb_connection conn, const sql::ExternalCall& call);

}  // namespace orvand::iceberg
