// The one choice of what a data file's format calls for: every caller that
// loads a file (load_file, query_file, load_files, the watched folders) asks
// `plan_file` for its plan and hands it to the runner of its connection kind.
// The format is told by the name the caller knows the file by (a watched
// file's name in its folder), and by its first bytes when that name ends in
// no known extension; the file is read through `CheckedPath::canonical()`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ingest/load_plan.hpp"
#include "ingest/request.hpp"
#include "paths/paths.hpp"

namespace rurezor::ingest {

/// The connection kind that carries the plan out, where a format's rule
/// differs between them.
enum class FileRoad : std::uint8_t {
  Session,  // the workspace engine's own connection: load_file, query_file
  Pooled,   // a pooled connection: load_files, the watched folders
};

/// What an Arrow IPC load does with a file that has a schema and no batch.
/// The pooled loads refuse it; a single file's load makes the empty table.
enum class BatchlessFile : std::uint8_t {
  Loaded,   // the table is made, no row is copied
  Refused,  // EMPTY_DATA "Arrow IPC file has no batches"
};

struct FileLoadOptions {
  FileRoad road = FileRoad::Session;
  /// A dotted path into one JSON document: the records are the value found
  /// there, whatever the file's name says.
  std::optional<std::string> json_extract_path;
};

/// The format of a checked file: by the extension of the name it was given,
/// else by the first bytes of the open file.
[[nodiscard]] FileFormat file_format_of(const paths::CheckedPath& path, const OpenedFile& file);

/// The plan of a checked file's load by its format, labelled as a file load
/// ("load_file", the format's label, the file's size). A JSON file is read
/// and judged here, before any statement; the other formats are read when
/// the plan is made for a request (once, or for a merge's temporary table).
[[nodiscard]] Expected<PlanLoad> plan_file(const paths::CheckedPath& path,
                                           const FileLoadOptions& options);

}  // namespace rurezor::ingest

namespace rurezor::ingest_arrow {

// The columnar rows of the table, written beside their readers.

/// The file opened and its footer read, the overrides applied, the names
/// checked; a replace's DROP, the INSERT or CREATE … SELECT, and for a
/// replace the row count read after COMMIT.
[[nodiscard]] ingest::Expected<ingest::LoadPlan> plan_parquet_file(
    const paths::CheckedPath& path, const ingest::LoadRequest& request);

/// The overrides refused, the file opened (its batches decoded as they are
/// taken), the names checked; the table made from the file's columns, the
/// batches sent through one COPY.
[[nodiscard]] ingest::Expected<ingest::LoadPlan> plan_arrow_ipc_file(
    const paths::CheckedPath& path, const ingest::LoadRequest& request,
    ingest::BatchlessFile batchless);

}  // namespace rurezor::ingest_arrow
