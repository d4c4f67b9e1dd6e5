#pragma once
// Table macros that answer the PostgreSQL catalog queries per database:
// DuckDB's own catalog views span every attached database and carry its own
// type ids, which would show one session the files of another.

#include <duckdb.h>

#include <expected>
#include <string_view>

#include "engine/outcome.hpp"

namespace orvand::shim {

/// Name of the internal system database holding the macros.
inline constexpr std::string_view kSystemDatabase = "__orvan_sys";

/// Attaches the system database (in memory) and creates the macros
/// pg_namespace(db), pg_tables(db), pg_class(db), pg_attribute(db) and
/// pg_type(db) in its schema `pg`. `owner` is shown as every table's owner.
std::expected<void, engine::Failed> install_catalog_macros(duckdb_connection control,
                                                           std::string_view owner);

}  // namespace orvand::shim
