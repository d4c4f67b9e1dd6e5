// Iceberg loads: the engine reads the table folder itself through
// external(…, format => 'iceberg'); the system checks the folder and plans
// the one statement and the count, which the engine runner carries out, then
// describes the new table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.hpp"
#include "ingest/load_plan.hpp"
#include "ingest/request.hpp"
#include "paths/paths.hpp"

namespace rurezor::iceberg {

/// What the load_iceberg tool hands the loader; the tool owns it.
struct IcebergLoadRequest {
  std::string table;
  ingest::LoadMode mode = ingest::LoadMode::Replace;
  std::optional<std::string> metadata_filename;
  std::optional<std::int64_t> version_as_of;
};

/// CREATE TABLE "t" AS SELECT * FROM external('<dir>', format => 'iceberg'
/// [, metadata_filename => '<f>'][, version_as_of => <n>]), or the INSERT of
/// an append. The table is never qualified.
[[nodiscard]] std::string iceberg_load_sql(std::string_view table, std::string_view canonical_path,
                                           const IcebergLoadRequest& request, bool replace);

/// UNSUPPORTED_FORMAT unless `path` is a directory; a replace's DROP, then
/// the statement above, and for a replace the row count read after COMMIT.
[[nodiscard]] ingest::Expected<ingest::LoadPlan> plan_iceberg(const paths::CheckedPath& path,
                                                              const IcebergLoadRequest& request);

/// Loads the table folder at `path` into the primary database by its plan
/// (replaced unless the mode is `Append`), then describes the new table.
[[nodiscard]] ingest::Expected<ingest::IngestResult> load_iceberg(
    engine::Engine& engine, const paths::CheckedPath& path, const IcebergLoadRequest& request);

}  // namespace rurezor::iceberg
