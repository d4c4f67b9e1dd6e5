// The Parquet and Arrow IPC loaders of `load_files` and the watched folders:
// the same plans as the single-file loaders (their file work run as a file
// task), carried out by the pooled runner in one transaction of their own on
// a connection whose target database is attached and first on its search
// path (the table is named bare). There is no merge: a mode other than
// "append" replaces the table.
#pragma once

#include <asio/awaitable.hpp>

#include "ingest/request.hpp"
#include "ingest/row_counts.hpp"
#include "orvandb/async_connection.hpp"
#include "paths/paths.hpp"

namespace rurezor::ingest_arrow {

/// The engine reads the file through external(…); the system reads only the
/// footer. A replace counts the table's rows after COMMIT.
[[nodiscard]] asio::awaitable<ingest::Expected<ingest::IngestResult>> load_parquet_file_pooled(
    orvandb::AsyncConnection& connection, const paths::CheckedPath& path,
    const ingest::LoadRequest& request);

/// The table created from the file's schema, then the file's batches sent as
/// one Arrow IPC stream in one COPY, re-encoded and sent piece by piece.
[[nodiscard]] asio::awaitable<ingest::Expected<ingest::IngestResult>> load_arrow_ipc_file_pooled(
    orvandb::AsyncConnection& connection, const paths::CheckedPath& path,
    const ingest::LoadRequest& request);

// The pooled runner's reading of the recount's row, named as before.
using ingest::row_count_cell;

}  // namespace rurezor::ingest_arrow
