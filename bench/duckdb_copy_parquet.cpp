// In-process DuckDB as the reference for the export benchmark: runs one
// COPY (<query>) TO '<path>' (FORMAT parquet) and prints its milliseconds.
//   duckdb_copy_parquet '<query>' <path>

#include <duckdb.h>

#include <chrono>
#include <cstdio>
#include <string>

// Joins the query and the quoted path into one COPY statement, runs it on an in-memory DuckDB and
// prints only the elapsed milliseconds on stdout. Errors go to stderr, with exit code 2 for wrong
// usage and 1 for a failure.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: duckdb_copy_parquet <query> <path>\n");
    return 2;
  }
  duckdb_database db = nullptr;
  duckdb_connection conn = nullptr;
  if (duckdb_open(nullptr, &db) != DuckDBSuccess || duckdb_connect(db, &conn) != DuckDBSuccess) {
    std::fprintf(stderr, "cannot open DuckDB\n");
    return 1;
  }
  std::string path = argv[2];
  std::string quoted = "'";
  for (char c : path) {
    // Doubling a quote keeps it inside the SQL literal: it's becomes 'it''s'.
    if (c == '\'') quoted.push_back('\'');
    quoted.push_back(c);
  }
  quoted.push_back('\'');
  const std::string sql = std::string("COPY (") + argv[1] + ") TO " + quoted + " (FORMAT parquet)";
  duckdb_result result;
  const auto t0 = std::chrono::steady_clock::now();
  const bool ok = duckdb_query(conn, sql.c_str(), &result) == DuckDBSuccess;
  const auto ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // The error text belongs to the result, so it is printed before the result is destroyed.
  if (!ok) std::fprintf(stderr, "%s\n", duckdb_result_error(&result));
  duckdb_destroy_result(&result);
  duckdb_disconnect(&conn);
  duckdb_close(&db);
  if (!ok) return 1;
  std::printf("%.1f\n", ms);
  return 0;
}
