#pragma once

// A table replaced by a query's rows as one change: the new rows go into a
// staging table beside the target, the target is dropped and the staging
// table renamed into its place, and only the commit makes any of it visible.
// Whatever ends the work (a failing query, a killed session, a lost engine),
// the target holds either its former rows or its new ones.

#include <functional>
#include <string>
#include <string_view>

#include "engine/engine.hpp"

namespace rurezor::engine {

/// The three statements of a replacement, in the order they run.
enum class ReplaceStep { Create, Drop, Rename };

/// Called after each statement succeeded, before the next one (or the
/// commit) is sent; lets a caller watch the work from inside.
using ReplaceStepObserver = std::function<void(ReplaceStep)>;

/// Replaces `table` of `database` (an alias) by the rows of `query`, in one
/// transaction on `engine`'s connection.
[[nodiscard]] Expected<void> replace_table_with_query(Engine& engine, std::string_view database,
                                                      std::string_view table,
                                                      std::string_view query,
                                                      const ReplaceStepObserver& observe = {});

}  // namespace rurezor::engine
