// The CSV and JSON loaders of `load_files` and the watched folders: the
// same plans as the single-file loaders, carried out by the pooled runner in
// one transaction on a connection whose target database file is attached and
// first on its search path (so the table is always named bare and quoted).
// They refuse merges.
#pragma once

#include <string_view>

#include <asio/awaitable.hpp>

#include "ingest/pooled_runner.hpp"
#include "ingest/request.hpp"
#include "orvandb/async_connection.hpp"
#include "paths/paths.hpp"

namespace rurezor::ingest {

/// Inference on the file's bounded head, then CREATE TABLE and one COPY.
[[nodiscard]] asio::awaitable<Expected<IngestResult>> load_csv_file_pooled(
    orvandb::AsyncConnection& connection, const paths::CheckedPath& path,
    const LoadRequest& request);

/// The whole file read (JSON array or JSON lines), then the records loaded.
[[nodiscard]] asio::awaitable<Expected<IngestResult>> load_json_file_pooled(
    orvandb::AsyncConnection& connection, const paths::CheckedPath& path,
    const LoadRequest& request);

/// The records at `json_path` of a JSON file (`JsonFile::read_at_path`),
/// faults naming the file as `shown`; labelled "load_data", "json" for the
/// caller to label.
[[nodiscard]] asio::awaitable<Expected<IngestResult>> load_json_file_at_path_pooled(
    orvandb::AsyncConnection& connection, const paths::CheckedPath& path, std::string_view shown,
    std::string_view json_path, const LoadRequest& request);

/// A JSON array text loaded as records (statistics labelled as inline data).
[[nodiscard]] asio::awaitable<Expected<IngestResult>> load_json_records_pooled(
    orvandb::AsyncConnection& connection, std::string_view text, const LoadRequest& request);

}  // namespace rurezor::ingest
