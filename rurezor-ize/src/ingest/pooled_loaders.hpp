// The loaders that run on a pooled engine connection instead of the engine's
// own: the same inference and statements as the CSV and JSON loaders, sent in
// one transaction on a connection whose target database file is attached and
// first on its search path (so the table is always named bare and quoted).
#pragma once

#include <string_view>

#include <asio/awaitable.hpp>

#include "ingest/request.hpp"
#include "orvandb/async_connection.hpp"

namespace rurezor::ingest {

/// Inference on the file's bounded head, then CREATE TABLE and one COPY.
[[nodiscard]] asio::awaitable<Expected<IngestResult>> load_csv_file_pooled(
    orvandb::AsyncConnection& connection, std::string_view path, const LoadRequest& request);

/// The whole file read (JSON array or JSON lines), then the records loaded.
[[nodiscard]] asio::awaitable<Expected<IngestResult>> load_json_file_pooled(
    orvandb::AsyncConnection& connection, std::string_view path, const LoadRequest& request);

/// A JSON array text loaded as records (statistics labelled as inline data).
[[nodiscard]] asio::awaitable<Expected<IngestResult>> load_json_records_pooled(
    orvandb::AsyncConnection& connection, std::string_view text, const LoadRequest& request);

}  // namespace rurezor::ingest
