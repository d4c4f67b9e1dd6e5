/*
 * Keeps query plans under their text in a list ordered by last use, with a hash map of views into
 * the list's own strings for lookup. Static checks judge a text and the steps of its EXPLAIN, and
 * seen_again tells a repeated text from a new one. The caller applies them, since keep stores
 * whatever it is given.
 */
#include "server/session/plan_cache.hpp"

#include <algorithm>
#include <array>
#include <functional>

namespace orvand::server::session {

namespace {

// Steps that read only what their inputs hand them, or the engine's own
// tables (SEQ_SCAN). A table function shows its own name (READ_CSV_AUTO,
// RANGE, DUCKDB_TABLES) and is left out: it may read outside the catalog.
constexpr std::array<std::string_view, 38> kSteps = {
    "ASOF_JOIN",
    "BLOCKWISE_NL_JOIN",
    "COLUMN_DATA_SCAN",
    "CROSS_PRODUCT",
    "CTE",
    "CTE_SCAN",
    "DELIM_SCAN",
    "DUMMY_SCAN",
    "EMPTY_RESULT",
    "EXPRESSION_SCAN",
    "FILTER",
    "HASH_GROUP_BY",
    "HASH_JOIN",
    "IE_JOIN",
    "LEFT_DELIM_JOIN",
    "LIMIT",
    "LIMIT_PERCENT",
    "NESTED_LOOP_JOIN",
    "ORDER_BY",
    "PARTITIONED_AGGREGATE",
    "PERFECT_HASH_GROUP_BY",
    "PIECEWISE_MERGE_JOIN",
    "POSITIONAL_JOIN",
    "POSITIONAL_SCAN",
    "PROJECTION",
    "RECURSIVE_CTE",
    "RECURSIVE_CTE_SCAN",
    "RESERVOIR_SAMPLE",
    "RIGHT_DELIM_JOIN",
    "SEQ_SCAN",
    "STREAMING_LIMIT",
    "STREAMING_SAMPLE",
    "STREAMING_WINDOW",
    "TOP_N",
    "UNGROUPED_AGGREGATE",
    "UNION",
    "UNNEST",
    "WINDOW",
};
// A name added out of byte order stops the build, as the search in kept_steps could otherwise miss
// it.
static_assert(std::is_sorted(kSteps.begin(), kSteps.end()), "found by binary search");

}  // namespace

bool PlanCache::keeps_text(std::string_view sql) noexcept {
  if (sql.empty() || sql.size() > kMostText) return false;
  // A string literal (plain, escaped or dollar-quoted) or a parameter.
  return sql.find_first_of("'$?") == std::string_view::npos;
}

bool PlanCache::kept_steps(const std::vector<std::string>& steps) noexcept {
  // all_of is true of an empty list, so an EXPLAIN that yielded no names would otherwise pass.
  if (steps.empty()) return false;
  return std::all_of(steps.begin(), steps.end(), [](const std::string& s) {
    return std::binary_search(kSteps.begin(), kSteps.end(), std::string_view(s));
  });
}

std::vector<std::string> PlanCache::explain_steps(std::string_view json) {
  constexpr std::string_view kKey = "\"name\": \"";
  std::vector<std::string> steps;
  for (std::size_t at = json.find(kKey); at != std::string_view::npos; at = json.find(kKey, at)) {
    at += kKey.size();
    const std::size_t end = json.find('"', at);
    if (end == std::string_view::npos) break;
    // Trailing spaces are trimmed because kept_steps matches exactly: "SEQ_SCAN " becomes
    // "SEQ_SCAN".
    std::string_view name = json.substr(at, end - at);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    steps.emplace_back(name);
    at = end + 1;
  }
  return steps;
}

std::shared_ptr<const KeptPlan> PlanCache::find(const std::string& sql, std::uint64_t generation) {
  const auto it = at_.find(sql);
  if (it == at_.end()) return nullptr;
  if (it->second->second->generation != generation) {
    order_.erase(it->second);
    at_.erase(it);
    return nullptr;
  }
  // Moves the node to the front without copying it; iterators held in at_ stay valid.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

bool PlanCache::seen_again(const std::string& sql) {
  const std::size_t h = std::hash<std::string>{}(sql);
  if (seen_.contains(h)) return true;
  // At 256 hashes the whole set is dropped, so a text seen earlier counts as new once more.
  if (seen_.size() >= kMostSeen) seen_.clear();
  seen_.insert(h);
  return false;
}

void PlanCache::keep(const std::string& sql, std::shared_ptr<const KeptPlan> plan) {
  if (const auto it = at_.find(sql); it != at_.end()) {
    order_.erase(it->second);
    at_.erase(it);
  }
  if (order_.size() >= kCapacity) {
    // The map entry goes before the list node, because its key is a view into that node's string.
    at_.erase(order_.back().first);
    order_.pop_back();
  }
  order_.emplace_front(sql, std::move(plan));
  // The key views the node's own copy of the text, not the caller's sql, which may not outlive
  // this call.
  at_.emplace(order_.front().first, order_.begin());
}

void PlanCache::clear() noexcept {
  at_.clear();
  order_.clear();
}

}  // namespace orvand::server::session
