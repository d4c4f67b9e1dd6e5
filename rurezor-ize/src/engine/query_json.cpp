// The road of every row-returning statement: run it, read the result chunk
// by chunk and turn each row into a JSON object.
#include "engine/engine.hpp"

namespace rurezor::engine {

Expected<Rows> Engine::query_json(std::string_view sql) {
  auto results = connection().execute_query(sql);
  if (!results) return std::unexpected(classify(std::move(results).error()));
  Rows rows;
  std::optional<RowObjectBuilder> builder;
  for (;;) {
    auto chunk = results->next_chunk();
    if (!chunk) return std::unexpected(classify(std::move(chunk).error()));
    if (!*chunk) return rows;
    if (!builder) {
      // The column list is read once per result, on its first chunk.
      std::vector<RowColumn> columns;
      if (auto schema = results->schema()) {
        columns.reserve(schema->size());
        for (auto& c : *schema) columns.push_back({std::move(c.name), c.position, c.sql_type});
      }
      builder.emplace(std::move(columns));
    }
    rows.reserve(rows.size() + (*chunk)->size());
    for (const auto& row : **chunk) rows.push_back(builder->build(row.cells(), row.column_count()));
  }
}

}  // namespace rurezor::engine
