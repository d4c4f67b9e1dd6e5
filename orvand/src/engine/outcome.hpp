#pragma once
// What running one statement text comes to, as the statement shim decides
// and the wire server and the query service carry out: run rewritten SQL on
// the session's connection (`Run`), answer with a tag because the work is
// already done (`Reply`), or send an error (`Refuse` for a statement refused
// before the engine saw it, `Failed` for an engine error met while doing the
// work; `Failed` is mapped and scrubbed like any engine error).
//
// A failure carries its kind from where it is made: a `Refuse` its SQLSTATE,
// a `Failed` the engine's error type. The wire server answers by them and
// never reads a state back from a message's words.

#include <duckdb.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/staged_output.hpp"
#include "sql/sql_error.hpp"

namespace orvand::engine {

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

/// An answer the shim made from what it keeps (a constant list in place of
/// the statement that computes it). `current` tells whether it still holds
/// outside a transaction block; when it does not, or inside a block, the
/// statement `sql` runs instead.
struct KeptAnswer {
  std::string sql;
  std::function<bool()> current;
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
  /// Taken while the statement runs, so that it never runs at the same time
  /// as another statement with the same one (writers of a shared catalog
  /// table); none for most statements.
  std::shared_ptr<std::timed_mutex> serial;
  /// COPY … TO a file: the statement writes `output->path()`, which takes
  /// the destination's name once the statement has succeeded.
  std::shared_ptr<StagedOutput> output;
  /// Set when `sql` answers from kept values: checked again when it runs.
  std::shared_ptr<const KeptAnswer> kept;
};
struct Reply {
  std::string tag;
};
/// The shim's own refusal: the SQLSTATE it chose and the text the client is
/// shown, as the SQL text handling refuses too.
using Refuse = sql::SqlError;
struct Failed {
  duckdb_error_type type = DUCKDB_ERROR_INVALID;
  std::string message;  // DuckDB's text, not yet mapped or scrubbed
};
using Outcome = std::variant<Run, Reply, Refuse, Failed>;
/// What the shim hands back when a step of its own fails: a refusal of its
/// own, or the engine's failure as the engine reported it.
using ShimError = std::variant<Refuse, Failed>;

}  // namespace orvand::engine
