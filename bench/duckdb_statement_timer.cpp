// In-process DuckDB on a database file with its default threads, as the
// yardstick of a benchmark that runs in another process: reads one statement
// a line from stdin, runs it, takes every chunk of its answer as a client
// would, and answers one line per statement, "ok <milliseconds>" or
// "error <message>", flushed at once so the caller can time the next one.
// A line "stream <statement>" runs it as a streaming answer, fetched chunk by
// chunk while the engine makes it (as an engine server that never holds a
// whole answer runs it), where a plain line lets the engine materialize the
// answer first.
//   duckdb_statement_timer <database file>

#include <duckdb.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Owns one result; only a result that was made is destroyed.
struct ResultOwner {
  duckdb_result result{};
  bool made = false;
  ResultOwner() = default;
  ResultOwner(const ResultOwner&) = delete;
  ResultOwner& operator=(const ResultOwner&) = delete;
  ~ResultOwner() {
    if (made) duckdb_destroy_result(&result);
  }
};

std::string result_error(duckdb_result& result) {
  const char* e = duckdb_result_error(&result);
  return e ? e : "statement failed";
}

// Runs `sql` and takes every chunk; the error text when it fails.
std::optional<std::string> run_materialized(duckdb_connection conn, const std::string& sql) {
  ResultOwner r;
  r.made = true;  // duckdb_query makes a result either way
  if (duckdb_query(conn, sql.c_str(), &r.result) != DuckDBSuccess) return result_error(r.result);
  while (duckdb_data_chunk chunk = duckdb_fetch_chunk(r.result)) duckdb_destroy_data_chunk(&chunk);
  return std::nullopt;
}

std::optional<std::string> run_streaming(duckdb_connection conn, const std::string& sql) {
  duckdb_prepared_statement statement = nullptr;
  std::optional<std::string> error;
  if (duckdb_prepare(conn, sql.c_str(), &statement) != DuckDBSuccess) {
    const char* e = duckdb_prepare_error(statement);
    error = e ? e : "prepare failed";
  } else {
    duckdb_pending_result pending = nullptr;
    if (duckdb_pending_prepared_streaming(statement, &pending) != DuckDBSuccess) {
      const char* e = pending ? duckdb_pending_error(pending) : nullptr;
      error = e ? e : "statement failed";
    } else {
      ResultOwner r;
      r.made = true;
      if (duckdb_execute_pending(pending, &r.result) != DuckDBSuccess) {
        error = result_error(r.result);
      } else {
        while (duckdb_data_chunk chunk = duckdb_fetch_chunk(r.result)) {
          duckdb_destroy_data_chunk(&chunk);
        }
        if (const char* e = duckdb_result_error(&r.result)) error = e;
      }
    }
    duckdb_destroy_pending(&pending);
  }
  duckdb_destroy_prepare(&statement);
  return error;
}

}  // namespace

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
  constexpr std::string_view kStream = "stream ";
  std::string sql;
  while (std::getline(std::cin, sql)) {
    if (sql.empty()) continue;
    const auto t0 = std::chrono::steady_clock::now();
    const auto error = sql.starts_with(kStream) ? run_streaming(conn, sql.substr(kStream.size()))
                                                : run_materialized(conn, sql);
    const auto ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!error) {
      std::printf("ok %.3f\n", ms);
    } else {
      std::string text = *error;
      for (char& c : text) {
        if (c == '\n') c = ' ';
      }
      std::printf("error %s\n", text.c_str());
    }
    std::fflush(stdout);
  }
  duckdb_disconnect(&conn);
  duckdb_close(&db);
  return 0;
}
