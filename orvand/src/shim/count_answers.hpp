#pragma once
// Statements that only count whole tables, answered from the counts a
// session keeps (shim/namespace/kept_counts).
//
// `SELECT COUNT(*) [AS c] FROM <t>`, or a UNION ALL of `SELECT <k> AS i,
// COUNT(*) AS n FROM <t>` with the same column names, outside a transaction
// block (which sees its own uncommitted changes), of base tables only (a
// view may read a file that changes under it). The generation is read
// before a count is taken. A statement prepared now and run after the
// generation ended, or inside a block, runs the counting statement itself
// (engine::KeptAnswer).

#include <duckdb.h>

#include <string_view>
#include <vector>

#include "engine/outcome.hpp"
#include "sql/tokenizer.hpp"

namespace orvand::shim {

class SessionNamespace;

/// When `run` (a SELECT of the session, rewritten, outside a block) only
/// counts whole base tables, answers it from the counts kept, taking the
/// missing ones now on `conn`. Leaves `run` as it was otherwise. `tokens`
/// are those of `run.sql`.
void answer_counts_from_kept(SessionNamespace& ns, duckdb_connection conn, engine::Run& run,
                             const std::vector<sql::Token>& tokens);

/// Notes a statement that changes a catalog: one that makes a temporary
/// object ends the session's counts of unqualified names.
void note_catalog_statement(SessionNamespace& ns, std::string_view sql);

}  // namespace orvand::shim
