#pragma once
// Writes that do not look like writes: sequence functions in a query, and
// statements run for their plan's figures (EXPLAIN ANALYZE executes them).
// A read-only alias is judged by what a statement does, however it is
// wrapped.

#include <duckdb.h>

#include <optional>

#include "shim/handlers.hpp"

namespace orvand::shim {

/// nextval() and setval() advance or set a sequence: a write to the
/// sequence's database. Refused when that database is read-only here, or
/// when the sequence is not named by a literal while any alias is.
std::optional<Refuse> refuse_sequence_write(const SessionNamespace& ns, const Statement& st);

/// EXPLAIN ANALYZE runs its statement: the statement gets every check it
/// would get on its own, and statements the shim carries out itself (they
/// would run past it) are refused. Nothing when `st` is no EXPLAIN ANALYZE.
std::optional<Refuse> refuse_explained_statement(SessionNamespace& ns, duckdb_connection conn,
                                                 const Statement& st, TxnMode mode);

}  // namespace orvand::shim
