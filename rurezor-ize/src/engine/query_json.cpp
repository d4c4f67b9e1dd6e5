// The road of every row-returning statement: run it, read the result chunk
// by chunk and turn each row into a JSON object, or write it straight into
// the text of an answer.
#include "engine/engine.hpp"

#include <algorithm>
#include <limits>

#include "answers/escaped_row_workers.hpp"
#include "answers/escaped_rows.hpp"

namespace rurezor::engine {

namespace {

// How often a statement is run when its table keeps changing under it.
constexpr int kMostRuns = 3;

// Gives the rows of `results` from its chunk `first` on, as read_rows does.
template <class Sink, class MakeSink>
Expected<std::uint64_t> read_chunks(orvandb::ResultSet& results,
                                    orvandb::Result<std::optional<orvandb::Chunk>> first,
                                    std::size_t keep, MakeSink& make_sink) {
  std::uint64_t total = 0;
  std::size_t taken = 0;
  std::optional<Sink> sink;
  for (auto chunk = std::move(first);; chunk = results.next_chunk()) {
    if (!chunk) return std::unexpected(to_mcp_error(std::move(chunk).error()));
    if (!*chunk) return total;
    total += (*chunk)->size();
    if (taken >= keep) continue;
    if (!sink) {
      // The column list is read once per result, on its first chunk.
      std::vector<RowColumn> columns;
      if (auto schema = results.schema()) {
        columns.reserve(schema->size());
        for (auto& c : *schema) columns.push_back({std::move(c.name), c.position, c.sql_type});
      }
      sink.emplace(make_sink(std::move(columns)));
    }
    const std::size_t take = std::min((*chunk)->size(), keep - taken);
    (*sink)(std::move(**chunk), take);
    taken += take;
  }
}

// Reads every chunk of `sql`, giving the first `keep` rows to `sink` a chunk
// at a time (the sink made from the column list on the first chunk) and
// counting the others. A failure part-way gives the error.
template <class Sink, class MakeSink>
Expected<std::uint64_t> read_rows(orvandb::Connection& connection, std::string_view sql,
                                  std::size_t keep, std::size_t batch_rows, MakeSink make_sink) {
  for (int run = 1;; ++run) {
    auto results = connection.execute_query(sql, batch_rows);
    if (!results) return std::unexpected(to_mcp_error(std::move(results).error()));
    auto first = results->next_chunk();
    // Another session changed the table between the statement's description
    // and its run: nothing of it was read, and run again it is described as
    // the table is now.
    if (!first && run < kMostRuns && first.error().is_plan_changed()) continue;
    return read_chunks<Sink>(*results, std::move(first), keep, make_sink);
  }
}

}  // namespace

Expected<Rows> Engine::query_json(std::string_view sql) {
  Rows rows;
  struct Collect {
    RowObjectBuilder builder;
    Rows* rows;
    void operator()(orvandb::Chunk chunk, std::size_t take) {
      for (std::size_t i = 0; i < take; ++i) {
        rows->push_back(builder.build(chunk[i].cells(), chunk[i].column_count()));
      }
    }
  };
  auto total = read_rows<Collect>(connection(), sql, std::numeric_limits<std::size_t>::max(),
                                  orvandb::kQueryBatchRows, [&](std::vector<RowColumn> columns) {
                                    return Collect{RowObjectBuilder(std::move(columns)), &rows};
                                  });
  if (!total) return std::unexpected(std::move(total).error());
  return rows;
}

Expected<EscapedRowsCount> Engine::query_rows_escaped(std::string_view sql, std::size_t keep,
                                                      std::vector<std::string>& out) {
  EscapedRowsCount count;
  std::optional<EscapedRowWorkers> workers;
  struct Write {
    EscapedRowWorkers* workers;
    void operator()(orvandb::Chunk chunk, std::size_t take) {
      workers->add(std::move(chunk), take);
    }
  };
  // Small chunks, so that rows are written while the later ones are on
  // their way.
  auto total = read_rows<Write>(connection(), sql, keep, kEscapedChunkRows,
                                [&](std::vector<RowColumn> columns) {
                                  workers.emplace(EscapedRowWriter(std::move(columns)), out, count);
                                  return Write{&*workers};
                                });
  if (!total) return std::unexpected(std::move(total).error());
  if (workers) workers->finish();
  count.total_rows = *total;
  return count;
}

}  // namespace rurezor::engine
