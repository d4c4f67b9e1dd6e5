// COPY … FROM a CSV file, translated into the engine's own reading of it.
#pragma once

#include <string>
#include <vector>

#include "shim/copy_options.hpp"

namespace orvand::shim {

/// The statement that reads the CSV file at `path` into `relation` (the
/// target, qualified), or the refusal of an option, a column or a format.
/// `listed` are the columns the COPY names (none: every column in table
/// order); `target_sql` is the COPY's text up to FROM, rewritten for the engine.
engine::Outcome copy_from_file(duckdb_connection conn, const std::string& target_sql,
                               const std::string& relation, const std::string& catalog,
                               const Target& target, const std::vector<std::string>& listed,
                               const std::string& path, const std::vector<CopyOption>& options);

}  // namespace orvand::shim
