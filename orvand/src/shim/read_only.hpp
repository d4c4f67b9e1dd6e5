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
std::optional<engine::Refuse> refuse_sequence_write(const SessionNamespace& ns,
                                                    const Statement& st);

/// A read-only session (SET default_transaction_read_only = on) runs only
/// queries, session settings, attachments and transaction control; anything
/// else is refused here by its leading words, before it runs. What a query
/// does inside (a sequence advanced by a function, a macro) is caught by the
/// engine's own rule of one written database per transaction (see
/// `SessionNamespace::pin_statement`).
std::optional<engine::Refuse> refuse_in_read_only_session(const SessionNamespace& ns,
                                                          const Statement& st);

/// The 25006 answer for `verb` in a read-only session.
engine::Refuse read_only_transaction(std::string_view verb);

/// EXPLAIN ANALYZE runs its statement: the statement gets every check it
/// would get on its own, and statements the shim carries out itself (they
/// would run past it) are refused. Nothing when `st` is no EXPLAIN ANALYZE.
std::optional<engine::Refuse> refuse_explained_statement(SessionNamespace& ns,
                                                         duckdb_connection conn,
                                                         const Statement& st, engine::TxnMode mode);

}  // namespace orvand::shim
