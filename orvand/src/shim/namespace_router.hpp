#pragma once
// The statement router with per-connection database namespaces: what the
// program runs with.

#include <duckdb.h>

#include <expected>
#include <memory>
#include <string>

#include "server/statement_router.hpp"

namespace orvand::shim {

/// Creates the registry on `db` (control connection, system database,
/// catalog macros). Destroy the router before closing `db`, after every
/// session scope it opened.
std::expected<std::unique_ptr<server::StatementRouter>, std::string> make_namespace_router(
    duckdb_database db, const std::string& init_user);

}  // namespace orvand::shim
