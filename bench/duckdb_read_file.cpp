// DuckDB's own file readers in process, the yardstick of the load benchmarks:
// CREATE TABLE … AS SELECT * FROM read_csv(path) (or read_parquet) into a
// database file, timed.
//   duckdb_read_file <file> <database file> [read_csv|read_parquet|read_json]
#include <duckdb.h>

#include <chrono>
#include <cstdio>
#include <string>

// Loads one file into table t of a database file and times only that statement, then counts the
// rows outside the timed span. The answer is one JSON line on stdout, written even when the load
// fails; the exit code tells the two cases apart.
int main(int argc, char** argv) {
  const std::string reader = argc == 4 ? argv[3] : "read_csv";
  // The reader name goes into the SQL unquoted, so only these three names are let through.
  if ((argc != 3 && argc != 4) ||
      (reader != "read_csv" && reader != "read_parquet" && reader != "read_json")) {
    std::fprintf(stderr, "usage: %s <file> <database file> [read_csv|read_parquet|read_json]\n",
                 argv[0]);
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
    // A quote in the path is doubled to stay inside the literal: a'b becomes a''b.
    if (c == '\'') quoted.push_back('\'');
    quoted.push_back(c);
  }
  const std::string sql =
      "CREATE OR REPLACE TABLE t AS SELECT * FROM " + reader + "('" + quoted + "')";
  const auto t0 = std::chrono::steady_clock::now();
  duckdb_result result;
  const bool ok = duckdb_query(conn, sql.c_str(), &result) == DuckDBSuccess;
  const auto ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!ok) std::fprintf(stderr, "%s\n", duckdb_result_error(&result));
  duckdb_destroy_result(&result);
  duckdb_result count;
  // Stays -1 when the count query fails, which sets that case apart from an empty table.
  long long rows = -1;
  if (duckdb_query(conn, "SELECT count(*) FROM t", &count) == DuckDBSuccess)
    rows = duckdb_value_int64(&count, 0, 0);
  duckdb_destroy_result(&count);
  std::printf("{\"ms\": %.1f, \"rows\": %lld}\n", ms, rows);
  duckdb_disconnect(&conn);
  duckdb_close(&db);
  return ok ? 0 : 1;
}
