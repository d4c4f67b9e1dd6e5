// The runner of a load plan on the engine's own connection, blocking: a
// merge goes through a temporary table, the rest in one transaction of the
// engine's transaction wrapper.
#pragma once

#include "engine/engine.hpp"
#include "ingest/load_plan.hpp"
#include "ingest/request.hpp"

namespace rurezor::ingest {

/// A merge: `merge_via_temp_table`, whose replace load is this runner again
/// with the temporary table's request. Otherwise the plan, then BEGIN, the
/// column check, the create statements and the data step, then COMMIT (or
/// ROLLBACK and the error), then the recount, if any.
[[nodiscard]] Expected<IngestResult> load_on_engine(engine::Engine& engine,
                                                    const LoadRequest& request,
                                                    const PlanLoad& plan_load);

}  // namespace rurezor::ingest
