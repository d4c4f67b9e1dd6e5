// The loaders that run on a pooled engine connection instead of the engine's
// own: the same inference and statements as the CSV and JSON loaders, sent in
// one transaction on a connection whose target database file is attached and
// first on its search path (so the table is always named bare and quoted).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <asio/awaitable.hpp>

#include "ingest/pooled_runner.hpp"
#include "ingest/request.hpp"
#include "orvandb/async_connection.hpp"
#include "paths/paths.hpp"

namespace rurezor::ingest {

/// The DROP of a replace and the CREATE TABLE IF NOT EXISTS of `columns`,
/// the table named bare and always quoted.
[[nodiscard]] std::vector<std::string> pooled_create_statements(const LoadRequest& request,
                                                                const Columns& columns);

/// The steps of one pooled load, run between "BEGIN TRANSACTION" and
/// "COMMIT": they answer a row count or their (already classified) error.
using PooledSteps = std::function<asio::awaitable<Expected<std::uint64_t>>()>;

/// BEGIN, the steps, COMMIT. After a failed step: ROLLBACK (a failing one is
/// logged as a warning) and the step's error; a failed COMMIT is not rolled back.
[[nodiscard]] asio::awaitable<Expected<std::uint64_t>> in_pooled_transaction(
    orvandb::AsyncConnection& connection, PooledSteps steps);

/// Sends `statements` one after another, stopping at the first failure; the
/// sum of the counts of those at or after `counted_from`.
[[nodiscard]] asio::awaitable<Expected<std::uint64_t>> send_statements(
    orvandb::AsyncConnection& connection, std::span<const std::string> statements,
    std::size_t counted_from);

/// Inference on the file's bounded head, then CREATE TABLE and one COPY.
[[nodiscard]] asio::awaitable<Expected<IngestResult>> load_csv_file_pooled(
    orvandb::AsyncConnection& connection, const paths::CheckedPath& path,
    const LoadRequest& request);

/// The whole file read (JSON array or JSON lines), then the records loaded.
[[nodiscard]] asio::awaitable<Expected<IngestResult>> load_json_file_pooled(
    orvandb::AsyncConnection& connection, const paths::CheckedPath& path,
    const LoadRequest& request);

/// A JSON array text loaded as records (statistics labelled as inline data).
[[nodiscard]] asio::awaitable<Expected<IngestResult>> load_json_records_pooled(
    orvandb::AsyncConnection& connection, std::string_view text, const LoadRequest& request);

}  // namespace rurezor::ingest
