#pragma once
// Statements PostgreSQL drivers and tools send that this server does not
// serve: savepoints, cursors, notifications, SQL-level prepared statements,
// several objects in one DROP or TRUNCATE. Each is refused with a text that
// says what to do instead (listed in the README, "What PostgreSQL clients
// see").

#include <optional>
#include <string_view>

#include "engine/outcome.hpp"
#include "shim/handlers.hpp"

namespace orvand::shim {

/// The answer to COPY … TO STDOUT.
inline constexpr std::string_view kCopyToStdoutText =
    "COPY TO STDOUT is not supported; run the query itself, or write a file with "
    "COPY (<query>) TO '<path>' WITH (FORMAT csv)";

/// The refusal of `st` when it is one of those statements.
std::optional<engine::Refuse> refuse_driver_statement(const Statement& st);

}  // namespace orvand::shim
