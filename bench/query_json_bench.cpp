// How fast a query result becomes JSON rows: a 100,000-row table of six mixed
// columns read through the workspace engine, split into the time on the wire
// (draining the result without conversion) and the time spent building the
// row objects. Run by hand: query_json_bench [rows] [rounds] [--keep-freed-memory].
//
// --keep-freed-memory raises the allocator's trim threshold so that the memory
// of one result is reused by the next instead of going back to the system and
// being faulted in again; on virtual machines that page-fault cost dominates.
#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/engine.hpp"
#include "engine/private_dir.hpp"
#include "paths/session_log_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using rurezor::engine::Engine;
using rurezor::engine::RowColumn;
using rurezor::engine::RowObjectBuilder;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 100'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const bool keep_freed = argc > 3 && std::string(argv[3]) == "--keep-freed-memory";
  if (keep_freed) mallopt(M_TRIM_THRESHOLD, 64 << 20);
#ifdef ORVAND_BUILT_PATH
  ::setenv("ORVAND_PATH", ORVAND_BUILT_PATH, 0);
#endif
  // The log folder as a session makes it, removed after the engine ends.
  auto log_dir = rurezor::paths::session_log_dir(std::nullopt);
  if (!log_dir) {
    fmt::print(stderr, "log folder: {}\n", log_dir.error());
    return 1;
  }
  const rurezor::engine::PrivateDir logs{*log_dir};
  auto started =
      Engine::start(std::nullopt, *log_dir, rurezor::engine::EngineLaunch::PrivateServer);
  if (!started) {
    fmt::print(stderr, "engine start failed: {}\n", started.error().display());
    return 1;
  }
  Engine& engine = **started;
  const std::string create = fmt::format(
      "CREATE TABLE t AS SELECT i AS id, i * 0.5 AS score, 'name-' || i AS name, i % 2 = 0 AS "
      "even, "
      "CAST('2024-01-01' AS DATE) + CAST(i % 365 AS INTEGER) AS day, CAST(i AS NUMERIC(18, 2)) / "
      "100 AS amount "
      "FROM range(0, {}) r(i)",
      rows);
  if (auto r = engine.execute(create); !r) {
    fmt::print(stderr, "table creation failed: {}\n", r.error().display());
    return 1;
  }

  double best_wire = 1e9, best_build = 1e9, best_total = 1e9;
  std::size_t bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    // The wire alone: the result drained and kept, nothing converted.
    auto t0 = Clock::now();
    auto results = engine.connection().execute_query("SELECT * FROM t");
    if (!results) return 1;
    std::vector<orvandb::Chunk> chunks;
    for (;;) {
      auto chunk = results->next_chunk();
      if (!chunk) {
        fmt::print(stderr, "query failed: {}\n", chunk.error().display());
        return 1;
      }
      if (!*chunk) break;
      chunks.push_back(std::move(**chunk));
    }
    best_wire = std::min(best_wire, seconds_since(t0));

    // Building the row objects from the kept rows.
    std::vector<RowColumn> columns;
    const auto schema = results->schema();
    if (!schema) return 1;
    for (const auto& c : *schema) columns.push_back({c.name, c.position, c.sql_type});
    RowObjectBuilder builder(std::move(columns));
    auto t1 = Clock::now();
    rurezor::engine::Rows built;
    built.reserve(static_cast<std::size_t>(rows));
    for (const auto& chunk : chunks)
      for (const auto& row : chunk) built.push_back(builder.build(row.cells(), row.column_count()));
    best_build = std::min(best_build, seconds_since(t1));
    bytes = 0;
    for (const auto& chunk : chunks)
      for (const auto& row : chunk) bytes += row.cells().size();

    // End to end, as the tools call it.
    auto t2 = Clock::now();
    auto json = engine.query_json("SELECT * FROM t");
    if (!json || json->size() != static_cast<std::size_t>(rows)) {
      fmt::print(stderr, "query_json failed\n");
      return 1;
    }
    best_total = std::min(best_total, seconds_since(t2));
  }
  fmt::print("rows: {}, columns: 6, wire bytes of cells: {}, best of {} rounds{}\n", rows, bytes,
             rounds, keep_freed ? ", freed memory kept" : "");
  fmt::print("wire only (drain, no conversion): {:.1f} ms, {:.2f} M rows/s\n", best_wire * 1e3,
             rows / best_wire / 1e6);
  fmt::print("JSON building only:               {:.1f} ms, {:.2f} M rows/s\n", best_build * 1e3,
             rows / best_build / 1e6);
  fmt::print("query_json end to end:            {:.1f} ms, {:.2f} M rows/s\n", best_total * 1e3,
             rows / best_total / 1e6);
  fmt::print("share of JSON building in wire + building: {:.0f}%\n",
             100 * best_build / (best_wire + best_build));
  return 0;
}
