#pragma once

// The target table of a load, checked before anything runs: the system's own
// tables (the table catalog, the saved queries, every staging table) are
// never loaded into, whatever the database.

#include <optional>
#include <string>
#include <string_view>

#include "errors/mcp_error.hpp"

namespace rurezor::server::tools {

/// True for "_table_catalog" and for every name that begins with the system's
/// internal prefix, with or without one more leading underscore, in any ASCII
/// letter case (the engine does not tell names apart by it).
[[nodiscard]] bool is_system_table_name(std::string_view table);

/// INVALID_ARGUMENT naming the table and the tool when `table` is the
/// system's own; none otherwise.
[[nodiscard]] std::optional<errors::McpError> refuse_system_target(std::string_view tool,
                                                                   std::string_view table);

/// The key under which the engine knows a table name of one database: two
/// names name the same table when their keys are equal (ASCII letters
/// compared without regard to case, every other byte as it is).
[[nodiscard]] std::string table_name_key(std::string_view table);

}  // namespace rurezor::server::tools
