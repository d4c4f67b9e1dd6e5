/*
 * Reads one statement's result chunk by chunk, building JSON rows until `keep` are held and only
 * counting the rest, so the caller learns the full total while holding a bounded number of rows.
 */
#include "chart/query_rows.hpp"

namespace rurezor::chart {

engine::Expected<HeldRows> query_rows_bounded(engine::Engine& engine, std::string_view sql,
                                              std::uint64_t keep) {
  auto results = engine.connection().execute_query(sql);
  if (!results) return std::unexpected(engine::to_mcp_error(std::move(results).error()));
  HeldRows out;
  std::optional<engine::RowObjectBuilder> builder;
  for (;;) {
    auto chunk = results->next_chunk();
    if (!chunk) return std::unexpected(engine::to_mcp_error(std::move(chunk).error()));
    if (!*chunk) return out;
    // Made once, on the first chunk, then reused for later ones; a result without chunks never
    // needs it.
    if (!builder) {
      std::vector<engine::RowColumn> columns;
      if (auto schema = results->schema()) {
        columns.reserve(schema->size());
        for (auto& c : *schema) columns.push_back({std::move(c.name), c.position, c.sql_type});
      }
      builder.emplace(std::move(columns));
    }
    for (const auto& row : **chunk) {
      if (out.rows.size() < keep)
        out.rows.push_back(builder->build(row.cells(), row.column_count()));
      ++out.total;
    }
  }
}

}  // namespace rurezor::chart
