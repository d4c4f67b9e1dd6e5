// Arrow IPC loads: the system reads the file's batches and streams them to
// the engine in one binary COPY, after creating the table from the file's
// Arrow schema. The COPY wants exact types, so overrides are refused. The
// plan itself is a row of the format table (ingest/file_plan.hpp).
#pragma once

#include <string_view>

#include "ingest/request.hpp"

namespace rurezor::ingest_arrow {

inline constexpr std::string_view kArrowOverridesRefused =
    "Schema overrides are not supported for Arrow IPC files. The embedded Arrow schema is "
    "authoritative on this path because the binary COPY protocol requires an exact type match "
    "between the file and the target table.";

/// SCHEMA_MISMATCH with the refusal above when the request carries overrides
/// (an empty map included), before the file is touched.
[[nodiscard]] ingest::Expected<void> refuse_arrow_overrides(const ingest::LoadRequest& request);

}  // namespace rurezor::ingest_arrow
