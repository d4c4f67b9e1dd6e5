#pragma once
// The statement shim: what the wire layer calls for every statement text.
//
// The wire layer splits a Query message with `split`, hands each statement to
// `dispatch`, and either runs the returned SQL on the session's DuckDB
// connection (`Run`), answers with a tag (`Reply`, the shim already did the
// work), or sends an error (`Refuse` for the shim's own errors, `Failed` for a
// DuckDB error the shim met while doing the work itself; the wire layer maps
// `Failed` like any DuckDB error and scrubs it).

#include <duckdb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvand::shim {

/// What the wire layer does with a Run: Select streams rows (SELECT n);
/// Insert/Update/Delete/Merge read DuckDB's one-row count unless `returning`
/// (then rows are sent); CreateAs reads the count and answers SELECT n; Copy
/// answers COPY n (or is a COPY FROM STDIN when `copy_in` is set); Begin,
/// Commit, Rollback feed the transaction state machine; Ddl, Set, Other answer
/// with `tag` as it is.
enum class StatementClass {
  Select,
  Insert,
  Update,
  Delete,
  Merge,
  Copy,
  CreateAs,
  Begin,
  Commit,
  Rollback,
  Ddl,
  Set,
  Other
};

/// Whether the session is inside a BEGIN … COMMIT block (the wire layer's
/// transaction state machine owns this; a failed block counts as a block).
enum class TxnMode { Autocommit, Block };

/// COPY <target> FROM STDIN: the target resolved to DuckDB names, for the
/// appender (`duckdb_appender_create_ext(conn, catalog, schema, table)`).
struct CopyIn {
  std::string catalog;               // internal database name
  std::string schema;                // "public" unless qualified
  std::string table;                 // un-quoted
  std::vector<std::string> columns;  // empty = all, in table order
  std::string format;                // upper-cased, e.g. "ARROWSTREAM"
};

/// COPY (<query>) TO '<path>' WITH (format => 'arrowstream'): the query
/// (in `Run::sql`) is written to `path` as one Arrow IPC stream.
struct CopyToArrowStream {
  std::string path;
};

struct Run {
  std::string sql;  // rewritten: run this, never the client's text
  StatementClass cls = StatementClass::Other;
  std::string tag;  // for Select/Insert/Update/Delete/Merge/Copy: the verb
                    // ("SELECT", "INSERT" …), the wire layer adds the count;
                    // otherwise the full CommandComplete tag ("CREATE TABLE")
  /// Autocommit DML that DuckDB refuses with "Conflict on update!" has applied
  /// nothing: retry it up to this many times (10–50 ms apart), else 40001.
  int conflict_retries = 0;
  bool returning = false;  // DML with RETURNING: send its rows
  /// EXPLAIN: its text cells name tables by internal database names; pass
  /// each VARCHAR cell through column_name() before sending it.
  bool map_text_cells = false;
  std::optional<CopyIn> copy_in;  // set for COPY … FROM STDIN
  std::optional<CopyToArrowStream> copy_to_arrow;
  /// Locks that must stay held until the statement has finished running (in
  /// autocommit). Keep the Run alive until then; dropping it releases them.
  std::shared_ptr<void> hold;
};
struct Reply {
  std::string tag;
};
struct Refuse {
  std::string sqlstate;
  std::string message;
};
struct Failed {
  duckdb_error_type type = DUCKDB_ERROR_INVALID;
  std::string message;  // DuckDB's text, not yet mapped or scrubbed
};
using Outcome = std::variant<Run, Reply, Refuse, Failed>;

class Registry;          // process-wide, see namespace/registry.hpp
class SessionNamespace;  // per wire connection, see namespace/session_namespace.hpp

/// Splits a Query message into statement texts (comments-only pieces are
/// dropped). A lexical error (unterminated literal, NUL, bad UTF-8) refuses
/// the whole text.
std::variant<std::vector<std::string>, Refuse> split(std::string_view text);

/// The error for several statements in one call (k of them).
Refuse several_statements(std::size_t k);

/// True when `dispatch` answers this statement itself (Reply/Refuse, no rows):
/// the extended protocol describes it as NoData and dispatches it at Execute.
bool handled_by_shim(std::string_view one_statement);

/// Classifies, rewrites and, for the shim's own statements, executes one
/// statement. `conn` is the session's connection (the one `ns` was opened on).
Outcome dispatch(SessionNamespace& ns, duckdb_connection conn, std::string_view one_statement,
                 TxnMode mode);

/// Removes internal names and DuckDB-specific noise from an error text.
std::string scrub(const SessionNamespace& ns, std::string message);

/// The RowDescription name of a result column: internal names reverse-mapped,
/// DuckDB's `count_star()` shown as `count`.
std::string column_name(const SessionNamespace& ns, std::string_view duckdb_name);

/// Call after COMMIT, ROLLBACK, or a failed block's ROLLBACK: releases the
/// creation locks the transaction held.
void on_transaction_end(SessionNamespace& ns);

}  // namespace orvand::shim
