#pragma once
// Settings the engine reads by name while it plans and runs every statement.

#include <duckdb.h>

#include <expected>
#include <string>

namespace orvand::engine {

/// Sets each setting the engine looks up for every statement to the value it
/// already has. A setting that was never set is found by searching the
/// engine's table of options and building its default value anew, a dozen
/// times for each statement; once set, it is one look-up. No answer changes:
/// every value stays what it was, and a session's own SET still wins over it.
/// Runs before the configuration is locked; fails only when the settings
/// cannot be read.
std::expected<void, std::string> pin_per_statement_settings(duckdb_connection conn);

}  // namespace orvand::engine
