#pragma once
// COPY (<query>) TO '<path>' WITH (format => 'arrowstream'): the query's
// result written as one Arrow IPC stream (V5, uncompressed, 8-byte padding),
// converted chunk by chunk through the C data interface.

#include <duckdb.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "server/arrow_copy_in.hpp"

namespace orvand::server {

/// Runs `sql` on `conn` and writes its rows to `path`, replacing a file that
/// is there; the file appears only when complete (written beside it under a
/// temporary name, then renamed). `column_name` maps the engine's column
/// names to the client's. Gives the number of rows.
std::expected<std::uint64_t, CopyFailure> copy_query_to_arrow_stream(
    duckdb_connection conn, const std::string& sql, const std::string& path,
    const std::function<std::string(const char*)>& column_name, const std::atomic<bool>& cancel);

}  // namespace orvand::server
