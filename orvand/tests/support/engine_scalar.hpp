#pragma once
// The first cell of a statement run straight on an engine connection, for
// tests that open the engine in-process.

#include <duckdb.h>

#include <string>

namespace orvand::testing {

/// The first cell of `sql` as text ("NULL" for none or a NULL), or
/// "error: " and the engine's message.
inline std::string scalar(duckdb_connection c, const std::string& sql) {
  duckdb_result r;
  if (duckdb_query(c, sql.c_str(), &r) != DuckDBSuccess) {
    std::string e = duckdb_result_error(&r);
    duckdb_destroy_result(&r);
    return "error: " + e;
  }
  char* v = duckdb_value_varchar(&r, 0, 0);
  std::string out = v ? v : "NULL";
  duckdb_free(v);
  duckdb_destroy_result(&r);
  return out;
}

}  // namespace orvand::testing
