#include "engine/stream_start.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace orvand::engine {
namespace {

StartFailure pending_failure(const PendingOwner& pending) {
  const char* e = pending.get() ? duckdb_pending_error(pending.get()) : nullptr;
  return StartFailure{DUCKDB_ERROR_INVALID, e ? e : "statement failed"};
}

}  // namespace

std::expected<void, StartFailure> start_streaming(
    duckdb_prepared_statement stmt, ResultOwner& result,
    const std::function<void(bool found_task)>& between_tasks) {
  PendingOwner pending;
  if (duckdb_pending_prepared_streaming(stmt, pending.out()) != DuckDBSuccess)
    return std::unexpected(pending_failure(pending));
  // While the workers hold every task that is left, this thread waits for
  // them: briefly yielding first, then in sleeps that grow to a millisecond.
  int idle = 0;
  while (true) {
    const duckdb_pending_state s = duckdb_pending_execute_task(pending.get());
    // A task after a look at an empty queue: a new stage queued its tasks.
    if (between_tasks) between_tasks(s == DUCKDB_PENDING_RESULT_NOT_READY && idle > 0);
    if (s == DUCKDB_PENDING_RESULT_READY) break;
    if (s == DUCKDB_PENDING_ERROR) return std::unexpected(pending_failure(pending));
    if (s == DUCKDB_PENDING_RESULT_NOT_READY) {
      idle = 0;
      continue;
    }
    if (++idle < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(std::min(1000, 10 * (idle - 63))));
    }
  }
  if (duckdb_execute_pending(pending.get(), result.out()) != DuckDBSuccess) {
    duckdb_result* r = result.get();
    const char* e = duckdb_result_error(r);
    StartFailure f{duckdb_result_error_type(r), e ? e : "statement failed"};
    result.reset();
    return std::unexpected(std::move(f));
  }
  return {};
}

}  // namespace orvand::engine
