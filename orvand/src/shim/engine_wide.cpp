#include "shim/engine_wide.hpp"

#include <array>
#include <mutex>
#include <set>
#include <string_view>

#include "engine/duck_exec.hpp"
#include "engine/handles.hpp"
#include "orvandb/core/protocol/codes.hpp"
#include "shim/table_functions.hpp"
#include "sql/token.hpp"

namespace orvand::shim {
namespace {

namespace sqlstate = orvandb::core::protocol::sqlstate;

// Scalar functions with an engine-wide reach: the engine's settings and its
// own log.
constexpr std::array<std::string_view, 2> kEngineScalarFunctions = {"current_setting", "write_log"};

struct EngineFunctions {
  std::mutex mu;
  bool loaded = false;
  std::set<std::string> refused;  // lower-case names
};

EngineFunctions& engine_functions() {
  static EngineFunctions f;
  return f;
}

bool refused_name(const std::string& lower) {
  for (auto s : kEngineScalarFunctions)
    if (s == lower) return true;
  // The engine names its catalog functions and views so (some views, such
  // as pragma_database_list, are not table functions).
  if (sql::istarts_with(lower, "duckdb_") || sql::istarts_with(lower, "pragma_")) return true;
  EngineFunctions& f = engine_functions();
  std::lock_guard lock(f.mu);
  return f.refused.contains(lower);
}

}  // namespace

std::expected<void, std::string> load_engine_functions(duckdb_database db) {
  engine::ConnectionOwner conn;
  if (duckdb_connect(db, conn.out()) != DuckDBSuccess)
    return std::unexpected(std::string("could not connect to the engine"));
  // Built-in table and pragma functions, except names that also denote a
  // scalar or aggregate function (version() is both): a call in an
  // expression is the scalar one, and pragma functions are reached only
  // through PRAGMA (refused) or their pragma_ table functions.
  auto rows =
      engine::query_text(conn.get(),
                         "SELECT DISTINCT lower(function_name) FROM duckdb_functions() "
                         "WHERE internal AND function_type IN ('table', 'table_macro', 'pragma') "
                         "EXCEPT SELECT lower(function_name) FROM duckdb_functions() "
                         "WHERE function_type IN ('scalar', 'aggregate', 'macro')");
  conn.reset();
  if (!rows) return std::unexpected(rows.error().message);
  EngineFunctions& f = engine_functions();
  std::lock_guard lock(f.mu);
  f.refused.clear();
  for (const auto& row : *rows) {
    if (!row.empty() && !judged_table_function(row[0])) f.refused.insert(row[0]);
  }
  f.loaded = true;
  return {};
}

std::optional<engine::Refuse> refuse_engine_wide(const Statement& st) {
  const auto& t = st.tokens;
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (!t[i].is_name() || !t[i + 1].is_punct('(')) continue;
    const std::string lower = sql::ascii_lower(t[i].value);
    if (!refused_name(lower)) continue;
    return refuse(sqlstate::kInsufficientPrivilege,
                  "function " + lower +
                      "() is not permitted: it reaches beyond this session's own databases");
  }
  return std::nullopt;
}

}  // namespace orvand::shim
