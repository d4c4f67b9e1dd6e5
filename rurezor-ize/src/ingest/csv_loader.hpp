// CSV loads: the system infers the columns from a bounded sample, creates the
// table and hands the whole file to the engine in one COPY, all in one
// transaction. Inline text travels through a private temporary file.
#pragma once

#include <string_view>

#include "engine/engine.hpp"
#include "ingest/request.hpp"
#include "paths/paths.hpp"

namespace rurezor::ingest {

/// "COPY {table} FROM '{path}' WITH (FORMAT csv, NULL '', DELIMITER ',', HEADER)". The
/// engine reads the path as a glob pattern, so it is written as one that
/// matches only this file.
[[nodiscard]] std::string csv_copy_statement(const LoadRequest& request,
                                             const std::filesystem::path& file);

[[nodiscard]] Expected<IngestResult> load_csv_file(engine::Engine& engine,
                                                   const paths::CheckedPath& path,
                                                   const LoadRequest& request);

[[nodiscard]] Expected<IngestResult> load_csv_text(engine::Engine& engine, std::string_view text,
                                                   const LoadRequest& request);

/// The columns of a CSV text as the loaders create them: inferred, widened
/// over the whole text, overridden.
[[nodiscard]] Expected<Columns> csv_columns(std::string_view text, const LoadRequest& request);

}  // namespace rurezor::ingest
