// The road of every row-returning statement: run it, read the result chunk
// by chunk and turn each row into a JSON object.
#include "engine/engine.hpp"

#include <algorithm>
#include <limits>

namespace rurezor::engine {

namespace {

// Reads every chunk of `sql`, building objects for the first `keep` rows and
// counting the others. A failure part-way gives the error and no rows.
Expected<RowsHead> read_rows(orvandb::Connection& connection, std::string_view sql,
                             std::size_t keep) {
  auto results = connection.execute_query(sql);
  if (!results) return std::unexpected(to_mcp_error(std::move(results).error()));
  RowsHead head;
  Rows& rows = head.rows;
  std::optional<RowObjectBuilder> builder;
  for (;;) {
    auto chunk = results->next_chunk();
    if (!chunk) return std::unexpected(to_mcp_error(std::move(chunk).error()));
    if (!*chunk) return head;
    head.total_rows += (*chunk)->size();
    if (rows.size() >= keep) continue;
    if (!builder) {
      // The column list is read once per result, on its first chunk.
      std::vector<RowColumn> columns;
      if (auto schema = results->schema()) {
        columns.reserve(schema->size());
        for (auto& c : *schema) columns.push_back({std::move(c.name), c.position, c.sql_type});
      }
      builder.emplace(std::move(columns));
    }
    const std::size_t take = std::min((*chunk)->size(), keep - rows.size());
    rows.reserve(rows.size() + take);
    for (std::size_t i = 0; i < take; ++i) {
      const auto& row = (**chunk)[i];
      rows.push_back(builder->build(row.cells(), row.column_count()));
    }
  }
}

}  // namespace

Expected<Rows> Engine::query_json(std::string_view sql) {
  auto head = read_rows(connection(), sql, std::numeric_limits<std::size_t>::max());
  if (!head) return std::unexpected(std::move(head).error());
  return std::move(head->rows);
}

Expected<RowsHead> Engine::query_json_head(std::string_view sql, std::size_t keep) {
  return read_rows(connection(), sql, keep);
}

}  // namespace rurezor::engine
