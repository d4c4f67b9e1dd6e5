// CSV loads: the system infers the columns from a bounded sample, creates the
// table and hands the whole file to the engine in one COPY, all in one
// transaction. Inline text travels through a private temporary file. The
// plans are the file work; a runner (engine_runner.hpp, pooled_runner.hpp)
// carries them out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/csv_sample.hpp"
#include "ingest/load_plan.hpp"
#include "ingest/request.hpp"
#include "paths/paths.hpp"

namespace rurezor::ingest {

/// "COPY {table} FROM '{path}' WITH (FORMAT csv, NULL ({null texts}),
/// DELIMITER '{delimiter}', HEADER, FORCE_NULL ({columns}), FORCE_NOT_NULL ({columns}))":
/// the null texts apply to every column but those the request's overrides
/// type as text, which keep their cells as written; a quoted cell is read as
/// missing only in a column that is not text. An
/// append names the columns after the table ("COPY {table} ("a", "b") …"). The
/// engine reads the path as a glob pattern, so it is written as one that
/// matches only this file; a path that is not valid UTF-8 is the empty text.
[[nodiscard]] std::string csv_copy_statement(const LoadRequest& request,
                                             const std::optional<std::string>& engine_path,
                                             const Columns& columns,
                                             const std::vector<std::string>& null_texts,
                                             char delimiter = ',');

/// Inference on the open file's bounded head, the create statements, the
/// COPY of the file the engine reads by `path.for_engine()`.
[[nodiscard]] Expected<LoadPlan> plan_csv_file(const paths::CheckedPath& path,
                                               const OpenedFile& file, const LoadRequest& request);

/// Inference on the whole text, which is then written to a temporary file
/// the plan holds (removed when the load ends) for the COPY to read.
[[nodiscard]] Expected<LoadPlan> plan_csv_text(std::string_view text, const LoadRequest& request);

}  // namespace rurezor::ingest
