#pragma once
// Small helpers to run the stand-in's own statements on a DuckDB connection.

#include <duckdb.h>

#include <expected>
#include <string>
#include <vector>

#include "engine/outcome.hpp"

namespace orvand::engine {

/// Runs `sql` and discards its result.
std::expected<void, Failed> execute(duckdb_connection conn, const std::string& sql);

/// Runs `sql` and returns every cell as text (NULL as empty), row by row.
std::expected<std::vector<std::vector<std::string>>, Failed> query_text(duckdb_connection conn,
                                                                        const std::string& sql);

}  // namespace orvand::engine
