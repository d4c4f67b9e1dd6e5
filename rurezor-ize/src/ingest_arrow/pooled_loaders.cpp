/*
 * Wraps the two plan functions as callbacks for load_pooled, with their file work passed through
 * run_file_task. The result of load_pooled is returned unchanged.
 */
#include "ingest_arrow/pooled_loaders.hpp"

#include "ingest/pooled_runner.hpp"
#include "ingest_arrow/arrow_loader.hpp"
#include "ingest_arrow/parquet_loader.hpp"

namespace rurezor::ingest_arrow {

using ingest::Expected;
using ingest::IngestResult;

// Each plan function is a named local, never a temporary inside the
// co_await (see ingest/pooled_loaders.cpp).

asio::awaitable<Expected<IngestResult>> load_parquet_file_pooled(
    orvandb::AsyncConnection& connection, const paths::CheckedPath& path,
    const ingest::LoadRequest& request) {
  // The lambdas capture by reference, so what path and request refer to must outlive the awaited
  // load. The plan is made for r, the request the runner passes in, which need not be the outer
  // one.
  const ingest::PlanLoad plan = [&](const ingest::LoadRequest& r) {
    return ingest::run_file_task([&] { return plan_parquet_file(path, r); });
  };
  co_return co_await ingest::load_pooled(connection, request, plan);
}

asio::awaitable<Expected<IngestResult>> load_arrow_ipc_file_pooled(
    orvandb::AsyncConnection& connection, const paths::CheckedPath& path,
    const ingest::LoadRequest& request) {
  const ingest::PlanLoad plan = [&](const ingest::LoadRequest& r) {
    return ingest::run_file_task(
        [&] { return plan_arrow_ipc_file(path.given(), r, BatchlessFile::Refused); });
  };
  co_return co_await ingest::load_pooled(connection, request, plan);
}

}  // namespace rurezor::ingest_arrow
