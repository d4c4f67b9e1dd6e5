#pragma once
// Starting a prepared statement's streaming result with its first tasks run
// on the calling thread: a short statement is done before any worker thread
// would have woken to take it, while a large scan goes on in parallel on the
// workers as its rows are fetched.

#include <duckdb.h>

#include <expected>
#include <functional>
#include <string>

#include "engine/handles.hpp"

namespace orvand::engine {

struct StartFailure {
  /// DUCKDB_ERROR_INVALID when only the text is known; the family is then
  /// read from the text's "<Family> Error: " prefix.
  duckdb_error_type type = DUCKDB_ERROR_INVALID;
  std::string text;
};

/// Runs `stmt` with its bound parameters into `result` (streaming);
/// `between_tasks`, when given, is called after each task this thread ran,
/// with true when this thread took a task after it had found none queued.
std::expected<void, StartFailure> start_streaming(
    duckdb_prepared_statement stmt, ResultOwner& result,
    const std::function<void(bool found_task)>& between_tasks = {});

}  // namespace orvand::engine
