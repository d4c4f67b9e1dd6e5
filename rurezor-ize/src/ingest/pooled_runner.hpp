// The runner of a load plan on a pooled engine connection, as a coroutine:
// one transaction of its own on a connection whose target database file is
// attached and first on its search path.
#pragma once

#include <cstdint>
#include <exception>
#include <string_view>
#include <type_traits>

#include <asio/awaitable.hpp>

#include "ingest/file_plan.hpp"
#include "ingest/load_plan.hpp"
#include "ingest/request.hpp"
#include "orvandb/async_connection.hpp"
#include "paths/paths.hpp"

namespace rurezor::ingest {

/// A merge is refused (INVALID_ARGUMENT "Merge loads are not supported on
/// pooled connections"): this road has no temporary table to merge through.
/// Otherwise the plan made for the request with its database left out, so that every
/// statement names the table bare (the target database is first on the
/// connection's search path), its file work run as a file task. Before BEGIN: the COPY's definition
/// of a batch copy is built from the columns, and the columns of a table made from them are
/// checked. Then BEGIN, the create statements and the data step, COMMIT (after a failure: ROLLBACK,
/// a failing one logged, and the error; a failed COMMIT is not rolled back), then the recount, if
/// any.
[[nodiscard]] asio::awaitable<Expected<IngestResult>> load_pooled(
    orvandb::AsyncConnection& connection, const LoadRequest& request, const PlanLoad& plan_load);

/// A checked file loaded by the plan its format calls for (`plan_file` on
/// the pooled road, its file work a file task), then `load_pooled`.
[[nodiscard]] asio::awaitable<Expected<IngestResult>> load_file_pooled(
    orvandb::AsyncConnection& connection, const paths::CheckedPath& path,
    const FileLoadOptions& options, const LoadRequest& request);

/// INTERNAL_ERROR "Task join error: {}".
[[nodiscard]] McpError task_join_error(std::string_view description);

/// The file work of a pooled load (reading, inference, re-encoding), run
/// where it is called: on the load's own thread, never a request thread. An
/// exception escaping it (an allocation a huge file could not get) is its
/// abnormal end and becomes the task-join error.
template <class Work>
auto run_file_task(Work work) -> std::invoke_result_t<Work&> {
  try {
    return work();
  } catch (const std::exception& e) {
    return std::unexpected(task_join_error(e.what()));
  } catch (...) {
    return std::unexpected(task_join_error("the file task ended abnormally"));
  }
}

}  // namespace rurezor::ingest
