// The road of every row-returning statement: run it, read the result chunk
// by chunk and turn each row into a JSON object, or write it straight into
// the text of an answer.
#include "engine/engine.hpp"

#include <algorithm>
#include <limits>

#include "engine/escaped_chunk.hpp"
#include "engine/escaped_rows.hpp"

namespace rurezor::engine {

namespace {

// Reads every chunk of `sql`, giving the first `keep` rows to `sink` a chunk
// at a time (the sink made from the column list on the first chunk) and
// counting the others. A failure part-way gives the error.
template <class Sink, class MakeSink>
Expected<std::uint64_t> read_rows(orvandb::Connection& connection, std::string_view sql,
                                  std::size_t keep, MakeSink make_sink) {
  auto results = connection.execute_query(sql);
  if (!results) return std::unexpected(to_mcp_error(std::move(results).error()));
  std::uint64_t total = 0;
  std::size_t taken = 0;
  std::optional<Sink> sink;
  for (;;) {
    auto chunk = results->next_chunk();
    if (!chunk) return std::unexpected(to_mcp_error(std::move(chunk).error()));
    if (!*chunk) return total;
    total += (*chunk)->size();
    if (taken >= keep) continue;
    if (!sink) {
      // The column list is read once per result, on its first chunk.
      std::vector<RowColumn> columns;
      if (auto schema = results->schema()) {
        columns.reserve(schema->size());
        for (auto& c : *schema) columns.push_back({std::move(c.name), c.position, c.sql_type});
      }
      sink.emplace(make_sink(std::move(columns)));
    }
    const std::size_t take = std::min((*chunk)->size(), keep - taken);
    (*sink)(**chunk, take);
    taken += take;
  }
}

}  // namespace

Expected<Rows> Engine::query_json(std::string_view sql) {
  Rows rows;
  struct Collect {
    RowObjectBuilder builder;
    Rows* rows;
    void operator()(const orvandb::Chunk& chunk, std::size_t take) {
      for (std::size_t i = 0; i < take; ++i) {
        rows->push_back(builder.build(chunk[i].cells(), chunk[i].column_count()));
      }
    }
  };
  auto total = read_rows<Collect>(connection(), sql, std::numeric_limits<std::size_t>::max(),
                                  [&](std::vector<RowColumn> columns) {
                                    return Collect{RowObjectBuilder(std::move(columns)), &rows};
                                  });
  if (!total) return std::unexpected(std::move(total).error());
  return rows;
}

Expected<EscapedRowsCount> Engine::query_rows_escaped(std::string_view sql, std::size_t keep,
                                                      std::string& out) {
  EscapedRowsCount count;
  struct Write {
    EscapedRowWriter writer;
    std::string* out;
    EscapedRowsCount* count;
    void operator()(const orvandb::Chunk& chunk, std::size_t take) {
      append_escaped_chunk(writer, chunk, take, *out, *count);
    }
  };
  auto total = read_rows<Write>(connection(), sql, keep, [&](std::vector<RowColumn> columns) {
    return Write{EscapedRowWriter(std::move(columns)), &out, &count};
  });
  if (!total) return std::unexpected(std::move(total).error());
  count.total_rows = *total;
  return count;
}

}  // namespace rurezor::engine
