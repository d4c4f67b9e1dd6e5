#pragma once
// The engine's plans of the queries a session sends again and again, kept so
// that a repeated `SELECT` is not parsed, bound and optimized each time (for
// a short statement that is about half of the engine's work).
//
// A kept plan must answer as a fresh one would, so only plans that depend on
// nothing the engine itself does not watch are kept:
// - a query with no string literal and no parameter (a literal can name a
//   file or a setting, whose contents the engine reads while planning), and
//   no longer than kMostText;
// - whose plan reads only the engine's own tables: every step of it is one
//   of `kept_steps` (no table function, so no file read through a view or a
//   macro, whose schema or list of files is fixed when it is planned);
// - seen before: a query sent once pays nothing for the check, one sent
//   again pays one EXPLAIN, then runs from its kept plan;
// - planned at the engine's current plan generation (engine.hpp). Any
//   statement other than a query moves it on, in whichever session it runs,
//   before and after it: a change of catalog, setting or search path leaves
//   no plan kept from before. The engine replans a statement whose tables
//   changed on its own; a plan found at the wrong time (between another
//   session's commit and its next move of the generation) is caught, as for
//   any prepared statement, by `same_columns` (result_columns.hpp) before a
//   row is read.

#include <duckdb.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "encode/column_plan.hpp"
#include "engine/handles.hpp"

namespace orvand::server::session {

/// A plan kept for its text, and what a session made of it.
struct KeptPlan {
  std::shared_ptr<engine::PreparedOwner> stmt;
  std::vector<encode::ColumnPlan> plans;
  // The result's columns as the engine gave them (result_columns.hpp).
  std::vector<encode::ColumnPlan> columns;
  bool writes_nothing = false;
  std::uint64_t generation = 0;
};

class PlanCache {
 public:
  static constexpr std::size_t kCapacity = 32;
  static constexpr std::size_t kMostText = 4096;
  static constexpr std::size_t kMostSeen = 256;

  /// Whether a query of this text may be kept at all.
  [[nodiscard]] static bool keeps_text(std::string_view sql) noexcept;
  /// Whether a plan made only of these steps (the operator names of the
  /// engine's EXPLAIN) reads nothing but the engine's own tables.
  [[nodiscard]] static bool kept_steps(const std::vector<std::string>& steps) noexcept;
  /// The operator names in the engine's EXPLAIN (FORMAT JSON) text.
  [[nodiscard]] static std::vector<std::string> explain_steps(std::string_view json);

  /// The plan kept for `sql`, if it was made at `generation`; a plan of an
  /// older generation is dropped.
  [[nodiscard]] std::shared_ptr<const KeptPlan> find(const std::string& sql,
                                                     std::uint64_t generation);
  /// Notes that `sql` was prepared; true when it was seen before (since the
  /// list of texts seen was last full), so keeping it is worth a check.
  bool seen_again(const std::string& sql);
  void keep(const std::string& sql, std::shared_ptr<const KeptPlan> plan);
  void clear() noexcept;
  [[nodiscard]] std::size_t size() const noexcept { return at_.size(); }

 private:
  using Order = std::list<std::pair<std::string, std::shared_ptr<const KeptPlan>>>;
  Order order_;  // the most recently used first
  std::unordered_map<std::string_view, Order::iterator> at_;
  std::unordered_set<std::size_t> seen_;  // hashes of texts prepared once
};

}  // namespace orvand::server::session
