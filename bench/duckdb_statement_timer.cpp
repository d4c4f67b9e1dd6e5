// In-process DuckDB on a database file with its default threads, as the
// yardstick of a benchmark that runs in another process: reads one statement
// a line from stdin, runs it, takes every chunk of its answer as a client
// would, and answers one line per statement, "ok <milliseconds>" or
// "error <message>", flushed at once so the caller can time the next one.
//   duckdb_statement_timer <database file>

#include <duckdb.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <database file>\n", argv[0]);
    return 2;
  }
  duckdb_database db = nullptr;
  duckdb_connection conn = nullptr;
  if (duckdb_open(argv[1], &db) != DuckDBSuccess || duckdb_connect(db, &conn) != DuckDBSuccess) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  std::string sql;
  while (std::getline(std::cin, sql)) {
    if (sql.empty()) continue;
    const auto t0 = std::chrono::steady_clock::now();
    duckdb_result result;
    const bool ok = duckdb_query(conn, sql.c_str(), &result) == DuckDBSuccess;
    if (ok) {
      while (duckdb_data_chunk chunk = duckdb_fetch_chunk(result))
        duckdb_destroy_data_chunk(&chunk);
    }
    const auto ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (ok) {
      std::printf("ok %.3f\n", ms);
    } else {
      std::string error = duckdb_result_error(&result);
      for (char& c : error) {
        if (c == '\n') c = ' ';
      }
      std::printf("error %s\n", error.c_str());
    }
    std::fflush(stdout);
    duckdb_destroy_result(&result);
  }
  duckdb_disconnect(&conn);
  duckdb_close(&db);
  return 0;
}
