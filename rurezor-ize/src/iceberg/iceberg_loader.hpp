// Iceberg loads: the engine reads the table folder itself through
// external(…, format => 'iceberg'); the system checks the folder, builds the
// one statement, counts the rows and describes the new table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.hpp"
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

/// Loads the table folder at `path` into the primary database: replaced
/// unless the mode is `Append`.
[[nodiscard]] ingest::Expected<ingest::IngestResult> load_iceberg(
    engine::Engine& engine, const paths::CheckedPath& path, const IcebergLoadRequest& request);

}  // namespace rurezor::iceberg
