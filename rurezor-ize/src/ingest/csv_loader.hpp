// CSV loads: the system infers the columns from a bounded sample, creates the
// table and hands the whole file to the engine in one COPY, all in one
// transaction. Inline text travels through a private temporary file. The
// plans are the file work; the loads here carry them out on the engine's own
// connection (the pooled ones are in pooled_loaders.hpp).
#pragma once

#include <string_view>

#include "engine/engine.hpp"
#include "ingest/load_plan.hpp"
#include "ingest/request.hpp"
#include "paths/paths.hpp"

namespace rurezor::ingest {

/// "COPY {table} FROM '{path}' WITH (FORMAT csv, NULL '', DELIMITER ',', HEADER)". The
/// engine reads the path as a glob pattern, so it is written as one that
/// matches only this file.
[[nodiscard]] std::string csv_copy_statement(const LoadRequest& request,
                                             const std::filesystem::path& file);

/// Inference on the file's bounded head, the create statements, the COPY.
[[nodiscard]] Expected<LoadPlan> plan_csv_file(const std::filesystem::path& file,
                                               const LoadRequest& request);

/// Inference on the whole text, which is then written to a temporary file
/// the plan holds (removed when the load ends) for the COPY to read.
[[nodiscard]] Expected<LoadPlan> plan_csv_text(std::string_view text, const LoadRequest& request);

[[nodiscard]] Expected<IngestResult> load_csv_file(engine::Engine& engine,
                                                   const paths::CheckedPath& path,
                                                   const LoadRequest& request);

[[nodiscard]] Expected<IngestResult> load_csv_text(engine::Engine& engine, std::string_view text,
                                                   const LoadRequest& request);

/// The columns of a CSV text as the loaders create them: inferred, widened
/// over the whole text, overridden.
[[nodiscard]] Expected<Columns> csv_columns(std::string_view text, const LoadRequest& request);

}  // namespace rurezor::ingest
