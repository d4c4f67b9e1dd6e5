/*
 * Adapts CSV and JSON input to load_pooled by wrapping each planner in a callback, which
 * load_pooled runs before it begins the transaction. The JSON file loaders read their file first,
 * so a failed read returns before the connection is used.
 */
#include "ingest/pooled_loaders.hpp"

#include "ingest/csv_loader.hpp"
#include "ingest/json_loader.hpp"

namespace rurezor::ingest {

// Each plan function is a named local, never a temporary inside the
// co_await: the compiler can destroy a temporary of a co_await expression
// twice in a coroutine.

asio::awaitable<Expected<IngestResult>> load_csv_file_pooled(orvandb::AsyncConnection& connection,
                                                             const paths::CheckedPath& path,
                                                             const LoadRequest& request) {
  // The callback plans from `r`, not `request`: load_pooled passes a copy with the database
  // cleared, so that the table is named bare.
  const PlanLoad plan = [&](const LoadRequest& r) { return plan_csv_file(path.given(), r); };
  co_return co_await load_pooled(connection, request, plan);
}

asio::awaitable<Expected<IngestResult>> load_json_records_pooled(
    orvandb::AsyncConnection& connection, std::string_view text, const LoadRequest& request) {
  // `text` is only a view and the coroutine starts when awaited, so the caller must keep the
  // characters alive until the load returns.
  const PlanLoad plan = [&](const LoadRequest& r) { return plan_json_text(text, r); };
  co_return co_await load_pooled(connection, request, plan);
}

asio::awaitable<Expected<IngestResult>> load_json_file_pooled(orvandb::AsyncConnection& connection,
                                                              const paths::CheckedPath& path,
                                                              const LoadRequest& request) {
  auto file = JsonFile::read(path.given());
  if (!file) co_return std::unexpected(std::move(file).error());
  // Captures `file` by reference; it lives in this coroutine's frame, so it outlasts the load and
  // is still there for label().
  const PlanLoad plan = [&](const LoadRequest& r) { return file->plan(r); };
  auto result = co_await load_pooled(connection, request, plan);
  if (result) file->label(*result);
  co_return result;
}

asio::awaitable<Expected<IngestResult>> load_json_file_at_path_pooled(
    orvandb::AsyncConnection& connection, const paths::CheckedPath& path, std::string_view shown,
    std::string_view json_path, const LoadRequest& request) {
  auto file = JsonFile::read_at_path(path.given(), shown, json_path);
  if (!file) co_return std::unexpected(std::move(file).error());
  const PlanLoad plan = [&](const LoadRequest& r) { return file->plan(r); };
  co_return co_await load_pooled(connection, request, plan);
}

}  // namespace rurezor::ingest
