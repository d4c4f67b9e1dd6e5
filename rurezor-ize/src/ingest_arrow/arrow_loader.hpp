// Arrow IPC loads: the system reads the file's batches and streams them to
// the engine in one binary COPY, after creating the table from the file's
// Arrow schema. The COPY wants exact types, so overrides are refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/engine.hpp"
#include "ingest/load_plan.hpp"
#include "ingest/request.hpp"
#include "paths/paths.hpp"

namespace rurezor::ingest_arrow {

inline constexpr std::string_view kArrowOverridesRefused =
    "Schema overrides are not supported for Arrow IPC files. The embedded Arrow schema is "
    "authoritative on this path because the binary COPY protocol requires an exact type match "
    "between the file and the target table.";

/// SCHEMA_MISMATCH with the refusal above when the request carries overrides
/// (an empty map included), before the file is touched.
[[nodiscard]] ingest::Expected<void> refuse_arrow_overrides(const ingest::LoadRequest& request);

/// What an Arrow IPC load does with a file that has a schema and no batch.
/// The loads of `load_files` and the watched folders refuse it; a single
/// file's load makes the empty table.
enum class BatchlessFile : std::uint8_t {
  Loaded,   // the table is made, no row is copied
  Refused,  // EMPTY_DATA "Arrow IPC file has no batches"
};

/// The overrides refused, the file opened (its batches decoded as they are
/// taken), the names checked; the table made from the file's columns, the
/// batches sent through one COPY.
[[nodiscard]] ingest::Expected<ingest::LoadPlan> plan_arrow_ipc_file(
    const std::string& path, const ingest::LoadRequest& request, BatchlessFile batchless);

[[nodiscard]] ingest::Expected<ingest::IngestResult> load_arrow_ipc_file(
    engine::Engine& engine, const paths::CheckedPath& path, const ingest::LoadRequest& request);

}  // namespace rurezor::ingest_arrow
