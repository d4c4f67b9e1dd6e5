#pragma once
// Whole-table row counts kept per session between changes, and the table
// function that hands a statement's counts out.
//
// A listing of every table asks for their row counts in one statement, a
// UNION ALL of `SELECT <k> AS i, COUNT(*) AS n FROM <table>`, and the engine
// binds, plans and schedules one branch per table: about a tenth of a
// millisecond each, however few rows the tables hold. Between two changes
// the answer cannot differ, so each table's count is kept (shim/count_answers
// decides which statements, and which names, qualify) and such a statement is
// answered by `__orvan_kept_counts(rows, label, count)`, whose first argument
// holds the rows (`<label>:<count>,…`): one bind however many rows it holds
// (a VALUES list of them costs as much as the branches).
//
// A count stays valid for the generation of the kept catalog rows it was
// taken in: the generation ends whenever a session settles after any
// statement other than a read, writes of data included.

#include <duckdb.h>

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orvand::shim {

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

/// Registers `__orvan_kept_counts` on `control` (for every connection).
std::expected<void, std::string> install_kept_counts_function(duckdb_connection control);

/// The query that answers the labelled `rows` (label, count) with columns
/// named `label_column` (INTEGER) and `count_column` (BIGINT).
std::string kept_counts_query(const std::vector<std::pair<std::string, std::int64_t>>& rows,
                              const std::string& label_column, const std::string& count_column);

}  // namespace orvand::shim
