/*
 * Runs one SQL string per call and turns a failure into a Failed value with the engine's error
 * type and text. A ResultOwner in each function frees the result on success and failure alike.
 */
#include "engine/duck_exec.hpp"

#include "engine/handles.hpp"

namespace orvand::engine {

namespace {
Failed failure(duckdb_result* r) {
  // The text belongs to the result, so it is copied into Failed before the caller's ResultOwner
  // frees it.
  const char* text = duckdb_result_error(r);
  return Failed{duckdb_result_error_type(r), text ? text : "unknown error"};
}
}  // namespace

std::expected<void, Failed> execute(duckdb_connection conn, const std::string& sql) {
  ResultOwner r;
  if (duckdb_query(conn, sql.c_str(), r.out()) != DuckDBSuccess)
    return std::unexpected(failure(r.get()));
  return {};
}

std::expected<std::vector<std::vector<std::string>>, Failed> query_text(duckdb_connection conn,
                                                                        const std::string& sql) {
  ResultOwner r;
  if (duckdb_query(conn, sql.c_str(), r.out()) != DuckDBSuccess)
    return std::unexpected(failure(r.get()));
  std::vector<std::vector<std::string>> rows;
  const idx_t ncols = duckdb_column_count(r.get());
  const idx_t nrows = duckdb_row_count(r.get());
  for (idx_t row = 0; row < nrows; ++row) {
    std::vector<std::string> cells;
    for (idx_t col = 0; col < ncols; ++col) {
      // A NULL and an empty string both end up as an empty cell.
      if (duckdb_value_is_null(r.get(), col, row)) {
        cells.emplace_back();
        continue;
      }
      // The engine allocates this text for the caller, so it is copied and then freed.
      char* v = duckdb_value_varchar(r.get(), col, row);
      cells.emplace_back(v ? v : "");
      duckdb_free(v);
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

}  // namespace orvand::engine
