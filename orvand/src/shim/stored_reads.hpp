#pragma once
// A view or a macro is kept by the engine as text and read again by every
// statement that reaches it, in whichever session, possibly long after it
// was made: what its file paths and globs lead to is known only then. So a
// definition does not name its files to the engine's readers directly. Each
// path is passed through `__orvan_read_path`, which the engine calls while it
// binds the reading statement: it opens the file, or each match of the glob,
// judges it on its descriptor against the session that reads, and hands the
// reader a name that leads to that descriptor. A file another session may
// not read is refused then, whatever pattern, view or macro led to it.

#include <duckdb.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "shim/handlers.hpp"

namespace orvand::shim {

/// Registers the read functions with the engine (once per instance).
std::expected<void, std::string> install_stored_reads(duckdb_connection control);

/// Opens the scope of one statement of `ns` on `conn`: the files a stored
/// definition reads while the statement is bound are opened into it, and
/// stay open while it is held. A bind outside any held scope is refused.
std::shared_ptr<void> begin_statement_reads(SessionNamespace& ns, duckdb_connection conn);

/// `st` (a statement that stores a definition) with each file path its
/// readers name passed through the read function, the readers' file name
/// columns showing the paths as written; monostate when it reads no file.
/// A form whose files cannot be judged at each read (FROM '<path>', a
/// file-like table name, external(), a folder reader) is refused.
std::variant<std::monostate, std::string, engine::Refuse> judged_definition(const Statement& st);

/// The refusal of a statement that names a view or macro whose file reads
/// no statement judges: one a database file brought along, made where its
/// paths were not passed through the read function. It is read again only
/// once made anew here (CREATE OR REPLACE). Other definitions that reach it
/// in the same file are refused alike.
std::optional<engine::Refuse> refuse_unjudged_definitions(SessionNamespace& ns,
                                                          const Statement& st);

/// Whether `st` may replace or drop a view or macro.
bool changes_definitions(const Statement& st);
/// The definitions of `ns`'s databases may have changed: those of its files
/// that held unjudged ones are looked through again before the next
/// statement.
void definitions_changed(SessionNamespace& ns);

}  // namespace orvand::shim
