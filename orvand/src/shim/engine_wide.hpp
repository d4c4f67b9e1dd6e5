#pragma once
// Functions that see or change the whole engine rather than the calling
// session's own databases: its catalog of every session's tables, its
// settings, logging, checkpoints of internal databases, SQL run from text.
// The engine's own table functions and pragma functions are refused unless
// they are judged in table_functions.hpp, so that a function the engine
// gains later is refused until it is judged.

#include <duckdb.h>

#include <expected>
#include <optional>
#include <string>

#include "shim/handlers.hpp"

namespace orvand::shim {

/// Reads the engine's table and pragma functions once, at start-up.
std::expected<void, std::string> load_engine_functions(duckdb_database db);

/// The refusal of a statement that calls an engine-wide function anywhere.
std::optional<engine::Refuse> refuse_engine_wide(const Statement& st);

}  // namespace orvand::shim
