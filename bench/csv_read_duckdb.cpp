// DuckDB's own CSV reader in process, the yardstick of the CSV load benchmark:
// CREATE TABLE … AS SELECT * FROM read_csv(path) into a database file, timed.
//   csv_read_duckdb <csv> <database file>
#include <duckdb.h>

#include <chrono>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <csv> <database file>\n", argv[0]);
    return 2;
  }
  duckdb_database db;
  duckdb_connection conn;
  if (duckdb_open(argv[2], &db) != DuckDBSuccess || duckdb_connect(db, &conn) != DuckDBSuccess) {
    std::fprintf(stderr, "cannot open %s\n", argv[2]);
    return 1;
  }
  std::string path = argv[1];
  std::string quoted;
  for (char c : path) {
    if (c == '\'') quoted.push_back('\'');
    quoted.push_back(c);
  }
  const std::string sql = "CREATE OR REPLACE TABLE t AS SELECT * FROM read_csv('" + quoted + "')";
  const auto t0 = std::chrono::steady_clock::now();
  duckdb_result result;
  const bool ok = duckdb_query(conn, sql.c_str(), &result) == DuckDBSuccess;
  const auto ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!ok) std::fprintf(stderr, "%s\n", duckdb_result_error(&result));
  duckdb_destroy_result(&result);
  duckdb_result count;
  long long rows = -1;
  if (duckdb_query(conn, "SELECT count(*) FROM t", &count) == DuckDBSuccess)
    rows = duckdb_value_int64(&count, 0, 0);
  duckdb_destroy_result(&count);
  std::printf("{\"ms\": %.1f, \"rows\": %lld}\n", ms, rows);
  duckdb_disconnect(&conn);
  duckdb_close(&db);
  return ok ? 0 : 1;
}
