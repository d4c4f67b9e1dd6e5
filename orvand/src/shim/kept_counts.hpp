#pragma once
// Whole-table row counts, kept per session between changes.
//
// A listing of every table asks for their row counts in one statement, a
// UNION ALL of `SELECT <k> AS i, COUNT(*) AS n FROM <table>`, and the engine
// binds, plans and schedules one branch per table: about a tenth of a
// millisecond each, however few rows the tables hold. Between two changes
// the answer cannot differ, so each table's count is kept, keyed by the
// name as the session wrote it and its current database and schema, and
// such a statement is answered from the kept counts: a call of the table
// function `__orvan_kept_counts(rows, label, count)`, whose first argument
// holds the rows (`<label>:<count>,…`) and which costs one bind however many
// rows it holds (a VALUES list of them costs as much as the branches).
//
// A count stays valid for the generation of the kept catalog rows it was
// taken in: the generation ends whenever a session settles after any
// statement other than a read, writes of data included, and the
// generation is read before the count is taken. Only base tables are kept
// (a view may read a file that changes under it), and only outside a
// transaction block, which sees its own uncommitted changes. A statement
// prepared now and run after the generation ended, or inside a block, runs
// the counting statement itself (engine::KeptAnswer).

#include <duckdb.h>

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "engine/outcome.hpp"

namespace orvand::shim {

class SessionNamespace;

/// One session's kept counts, all of one generation.
class KeptCounts {
 public:
  /// The count kept for `key` in `generation`, or -1.
  [[nodiscard]] std::int64_t find(std::uint64_t generation, const std::string& key) const;
  /// Keeps `count` for `key`; counts of another generation are dropped.
  void keep(std::uint64_t generation, const std::string& key, std::int64_t count);
  /// The session made a temporary object: an unqualified name may then
  /// reach a temporary view before the table of that name, so such names
  /// are counted as asked from then on.
  void forgo_unqualified() noexcept { unqualified_ = false; }
  [[nodiscard]] bool unqualified() const noexcept { return unqualified_; }

 private:
  // Bounds what one session keeps; a listing asks for a few hundred.
  static constexpr std::size_t kMostKept = 4096;
  std::uint64_t generation_ = 0;
  std::map<std::string, std::int64_t> counts_;
  bool unqualified_ = true;
};

/// Notes a statement that changes a catalog: one that makes a temporary
/// object ends the session's counts of unqualified names.
void note_catalog_statement(SessionNamespace& ns, std::string_view sql);

/// Registers `__orvan_kept_counts` on `control` (for every connection).
std::expected<void, std::string> install_kept_counts_function(duckdb_connection control);

/// When `run` (a SELECT of the session, rewritten, outside a block) only
/// counts whole base tables, answers it from the counts kept, taking the
/// missing ones now on `conn`. Leaves `run` as it was otherwise.
void answer_counts_from_kept(SessionNamespace& ns, duckdb_connection conn, engine::Run& run);

}  // namespace orvand::shim
