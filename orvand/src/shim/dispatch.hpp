#pragma once
// The statement shim: what the wire layer calls for every statement text.
//
// The wire layer splits a Query message with `split`, hands each statement to
// `dispatch`, and carries out the outcome it returns (engine/outcome.hpp).

#include <duckdb.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/outcome.hpp"

namespace orvand::shim {

class Registry;          // process-wide, see shim/namespace/registry.hpp
class SessionNamespace;  // per wire connection, see shim/namespace/session_namespace.hpp

/// Splits a Query message into statement texts (comments-only pieces are
/// dropped). A lexical error (unterminated literal, NUL, bad UTF-8) refuses
/// the whole text.
std::variant<std::vector<std::string>, engine::Refuse> split(std::string_view text);

/// The error for several statements in one call (k of them).
engine::Refuse several_statements(std::size_t k);

/// True when `dispatch` answers this statement itself (Reply/Refuse, no rows):
/// the extended protocol describes it as NoData and dispatches it at Execute.
bool handled_by_shim(std::string_view one_statement);

/// Classifies, rewrites and, for the shim's own statements, executes one
/// statement. `conn` is the session's connection (the one `ns` was opened on).
engine::Outcome dispatch(SessionNamespace& ns, duckdb_connection conn,
                         std::string_view one_statement, engine::TxnMode mode);

/// Removes internal names and DuckDB-specific noise from an error text.
std::string scrub(const SessionNamespace& ns, std::string message);

/// The RowDescription name of a result column: internal names reverse-mapped,
/// DuckDB's `count_star()` shown as `count`.
std::string column_name(const SessionNamespace& ns, std::string_view duckdb_name);

/// Call after COMMIT, ROLLBACK, or a failed block's ROLLBACK: releases the
/// creation locks the transaction held.
void on_transaction_end(SessionNamespace& ns);

/// Call before telling the client the session is ready for the next
/// statement: catalog rows kept from before a change this session made are
/// not handed out again.
void settle(SessionNamespace& ns);

}  // namespace orvand::shim
