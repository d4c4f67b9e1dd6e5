/*
 * Turns decoded server messages into result data: a row description into a list of columns, and
 * data rows into one shared byte buffer with an index entry per row.
 */
#include "orvandb/core/client/result.hpp"

namespace orvandb::core {

namespace backend = protocol::backend;

std::vector<ResultColumn> read_result_columns(const backend::RowDescription& rd) {
  std::vector<ResultColumn> columns;
  backend::FieldDescriptionReader reader(rd);
  while (true) {
    auto field = reader.next();
    if (!field || !*field) break;
    columns.push_back(ResultColumn{std::move((*field)->name), (*field)->type_oid,
                                   (*field)->type_modifier, (*field)->format});
  }
  return columns;
}

void append_row(RowBatch::Storage& storage, const backend::DataRow& row) {
  // The buffer's size is taken before the insert, so it marks where this row's cells begin.
  storage.rows.push_back(
      RowBatch::Storage::Row{storage.bytes.size(), row.cells.size(), row.column_count});
  storage.bytes.insert(storage.bytes.end(), row.cells.begin(), row.cells.end());
}

}  // namespace orvandb::core
