/*
 * Loads one Arrow IPC file into a table over the engine's own connection. A merge request is
 * handed to merge_via_temp_table, with this same loader as its callback. For the other modes the
 * file is opened and its names checked before the transaction starts, so a fault found there comes
 * before any change to the table. Batches are decoded during the copy, so a later one can still
 * fail inside the transaction.
 */
#include "ingest_arrow/arrow_loader.hpp"

#include <chrono>

#include "ingest/merge.hpp"
#include "ingest_arrow/reading.hpp"
#include "orvandb/arrow_inserter.hpp"
#include "orvandb/names.hpp"

namespace rurezor::ingest_arrow {
namespace {

using errors::ErrorCode;
using errors::McpError;

// Inside the load's transaction: the table, its definition as the engine
// reports it, then every batch through one COPY.
ingest::Expected<std::uint64_t> copy_batches(engine::Engine& engine, orvandb::Connection& conn,
                                             const ingest::LoadRequest& request,
                                             OpenedArrowIpc& file) {
  if (auto created = engine.create_table(request.table, file.columns, request.existing_table(),
                                         request.database);
      !created) {
    return std::unexpected(std::move(created).error());
  }
  // Read after the table is made, because the inserter is built from the definition the engine
  // reports, not from file.columns. The name carries no database, so it is found through the
  // search path.
  auto definition = engine.table_definition(orvandb::names::quote_identifier(request.table));
  if (!definition) return std::unexpected(engine::to_mcp_error(std::move(definition).error()));
  auto inserter = orvandb::ArrowInserter::make(conn, *definition);
  if (!inserter) return std::unexpected(engine::to_mcp_error(std::move(inserter).error()));
  // One decoded batch at a time: each is sent before the next is read.
  for (;;) {
    auto batch = file.batches.next();
    if (!batch) return std::unexpected(std::move(batch).error());
    // An empty optional is the end of the file, apart from the error tested above. A file without
    // batches leaves the loop at once, and execute still ends the COPY.
    if (!*batch) break;
    if (auto sent = inserter->insert_batch(**batch); !sent)
      return std::unexpected(engine::to_mcp_error(std::move(sent).error()));
  }
  auto rows = std::move(*inserter).execute();
  if (!rows) return std::unexpected(engine::to_mcp_error(std::move(rows).error()));
  return *rows;
}

}  // namespace

ingest::Expected<void> refuse_arrow_overrides(const ingest::LoadRequest& request) {
  if (!request.schema) return {};
  return std::unexpected(
      McpError::make(ErrorCode::SchemaMismatch, std::string(kArrowOverridesRefused)));
}

ingest::Expected<ingest::IngestResult> load_arrow_ipc_file(engine::Engine& engine,
                                                           const paths::CheckedPath& path,
                                                           const ingest::LoadRequest& request) {
  // The request passed to the callback must not itself be in Merge mode, or this branch would be
  // taken again without end.
  if (request.is_merge()) {
    return ingest::merge_via_temp_table(engine, request, [&](const ingest::LoadRequest& temp) {
      return load_arrow_ipc_file(engine, path, temp);
    });
  }
  const auto started = std::chrono::steady_clock::now();
  if (auto refused = refuse_arrow_overrides(request); !refused)
    return std::unexpected(std::move(refused).error());
  const std::uint64_t size = ingest::file_size_or_zero(path.given());
  auto file = open_arrow_ipc(path.given());
  if (!file) return std::unexpected(std::move(file).error());
  if (auto ok = ingest::check_names(request, file->columns); !ok)
    return std::unexpected(std::move(ok).error());

  // Declared outside the if so that it lives until the function returns and covers the whole
  // transaction.
  std::optional<engine::SearchPathGuard> guard;
  if (request.database) {
    auto scoped = engine.scope_search_path(*request.database);
    if (!scoped) return std::unexpected(std::move(scoped).error());
    guard.emplace(std::move(*scoped));
  }
  auto rows = engine.with_transaction(
      [&](orvandb::Connection& conn) { return copy_batches(engine, conn, request, *file); });
  if (!rows) return std::unexpected(std::move(rows).error());

  ingest::IngestResult result;
  result.rows = *rows;
  // The columns can be moved out now because copy_batches, which reads them to create the table,
  // has finished.
  result.columns = std::move(file->columns);
  result.stats.operation = "load_file";
  result.stats.table = request.table;
  result.stats.file_format = "arrow_ipc";
  result.stats.rows = *rows;
  result.stats.schema_inference_ms = 0;
  result.stats.bytes_read = size;
  result.stats.elapsed_ms = ingest::whole_ms_since(started);
  return result;
}

}  // namespace rurezor::ingest_arrow
