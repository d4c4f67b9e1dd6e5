// The same 1M-row table of (int8, float8, text) in a PostgreSQL 15 server and
// in the engine stand-in, read by the same blocking wire client: PostgreSQL's
// binary results (format 1, big-endian payloads) against the engine's own
// binary format (format 2, little-endian payloads), every cell touched.
// Prints rows/s of each and the ratio; medians of interleaved runs.
//
//   ORVAND_PATH=<built orvand> engine_vs_postgres_bench [rows] [repeats]

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvandb/core/client/client.hpp"
#include "orvandb/core/log.hpp"
#include "orvandb/core/types/value.hpp"
#include "support/orvand_process.hpp"
#include "test_postgres.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using orvandb::test::AuthMethod;
using orvandb::test::TestPostgres;
using Clock = std::chrono::steady_clock;

// Builds the same bench_rows table in a PostgreSQL server and in an engine process, then times
// full reads of it through one client class. Each read opens its own connection, replays its setup
// statements, streams the query in batches and folds the cells into a Checksum. The engine's reads
// carry the attach statements because search_path belongs to a session. After one warm-up read per
// side, main alternates timed reads and prints rates only if both sides' integer sums, text
// lengths and row counts agree.
constexpr const char* kQuery = "SELECT a, b, c FROM bench_rows";

// Totals accumulate over reads and are not reset between them, so two checksums are comparable
// only after equally many reads. With 1,000,000 rows, one read adds 500,000,500,000 to ints.
struct Checksum {
  std::int64_t ints = 0;
  double floats = 0;
  std::size_t text_bytes = 0;
  std::size_t rows = 0;
};

// The caller guarantees 8 readable bytes at p. They are copied with memcpy because a payload may
// start at an unaligned address. The host is taken to be little-endian: big-endian bytes 00 00 00
// 00 00 00 00 01 are swapped to give 1, while little-endian payloads are used as they stand.
std::uint64_t load64(const std::byte* p, bool big_endian) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return big_endian ? __builtin_bswap64(v) : v;
}

orvandb::core::Client connect_or_exit(const orvandb::core::Config& config) {
  auto client = orvandb::core::Client::connect_tcp(config);
  if (!client) {
    std::fprintf(stderr, "connect: %s\n", client.error().display().c_str());
    std::exit(1);
  }
  return std::move(*client);
}

void run_or_exit(orvandb::core::Client& client, const std::string& sql) {
  if (auto ok = client.simple_query(sql); !ok) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), ok.error().display().c_str());
    std::exit(1);
  }
}

// One full read of the table; `setup` runs first on the new connection.
double read_all(const orvandb::core::Config& config, const std::vector<std::string>& setup,
                std::int16_t format, Checksum& sum) {
  auto client = connect_or_exit(config);
  for (const auto& sql : setup) run_or_exit(client, sql);
  const bool big_endian = format == orvandb::core::protocol::format::kBinary;
  // The clock starts after the connection and setup, so the figure holds only the query and the
  // reading of its rows.
  auto start = Clock::now();
  auto stream = client.query_stream(kQuery, 65536, format);
  if (!stream) {
    std::fprintf(stderr, "query: %s\n", stream.error().display().c_str());
    std::exit(1);
  }
  while (true) {
    auto batch = stream->next_batch();
    if (!batch) {
      std::fprintf(stderr, "stream: %s\n", batch.error().display().c_str());
      std::exit(1);
    }
    // The outer result reports a failure; an empty inner value is the normal end of the stream.
    if (!*batch) break;
    const auto& rows = **batch;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto row = rows[i];
      // The three next() calls must follow the order of the SELECT list, since each cell is
      // decoded by position. A cell without a payload adds nothing, but its row is still counted.
      orvandb::core::types::CellCursor cells(row.cells, row.column_count);
      auto a = cells.next();
      auto b = cells.next();
      auto c = cells.next();
      if (a && a->payload)
        sum.ints += static_cast<std::int64_t>(load64(a->payload->data(), big_endian));
      if (b && b->payload)
        sum.floats += std::bit_cast<double>(load64(b->payload->data(), big_endian));
      if (c && c->payload) sum.text_bytes += c->payload->size();
      ++sum.rows;
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy, so the caller's run order survives the sort. Five runs give index 2, the middle
// one; four also give index 2, the upper of the middle two. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t rows = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
  int repeats = argc > 2 ? std::stoi(argv[2]) : 5;
  orvandb::core::core_logger()->set_level(spdlog::level::warn);

  auto pg = TestPostgres::start();
  if (!pg) {
    std::fprintf(stderr, "PostgreSQL: %s\n", pg.error().c_str());
    return 1;
  }
  auto pg_config = (*pg)->config(AuthMethod::Trust);
  pg_config.options.clear();
  {
    auto client = connect_or_exit(pg_config);
    run_or_exit(client, fmt::format("CREATE TABLE bench_rows (a int8, b float8, c text);"
                                    "INSERT INTO bench_rows SELECT i, i * 0.25, 'row-' || i "
                                    "FROM generate_series(1, {}) i",
                                    rows));
    // Sent separately because VACUUM cannot run inside a transaction block, and several statements
    // in one simple query share an implicit one.
    run_or_exit(client, "VACUUM ANALYZE bench_rows");
  }

  test_support::TempDir temp("orvand-vs-pg");
  const auto& dir = temp.path();
  std::string file = (dir / "bench.orvan").string();
  orvand::testing::OrvandProcess engine({}, dir);
  orvandb::core::Config engine_config;
  engine_config.host = "127.0.0.1";
  engine_config.port = static_cast<std::uint16_t>(engine.port());
  engine_config.user = "quenlo_internal_user";
  const std::vector<std::string> attach = {fmt::format("ATTACH DATABASE \"{}\" AS \"b\"", file),
                                           "SET search_path TO \"b\", public"};
  {
    // The order matters: the file must exist before it is attached, and search_path must point at
    // it before the table is created, so that later connections find bench_rows there.
    auto client = connect_or_exit(engine_config);
    run_or_exit(client, fmt::format("CREATE DATABASE \"{}\"", file));
    for (const auto& sql : attach) run_or_exit(client, sql);
    // range() leaves out its upper bound while generate_series() includes it, hence rows + 1: for
    // 3 rows both give 1, 2, 3.
    run_or_exit(client, fmt::format("CREATE TABLE bench_rows AS SELECT i::BIGINT AS a, "
                                    "CAST(i AS DOUBLE) * 0.25 AS b, 'row-' || CAST(i AS VARCHAR) "
                                    "AS c FROM range(1, {}) t(i)",
                                    rows + 1));
  }

  Checksum warm;
  read_all(pg_config, {}, orvandb::core::protocol::format::kBinary, warm);
  read_all(engine_config, attach, orvandb::core::protocol::format::kOrvanBinary, warm);

  // Turns alternate, so a change in the machine's load hits both alike.
  Checksum p, e;
  std::vector<double> t_pg, t_engine;
  for (int r = 0; r < repeats; ++r) {
    t_pg.push_back(read_all(pg_config, {}, orvandb::core::protocol::format::kBinary, p));
    t_engine.push_back(
        read_all(engine_config, attach, orvandb::core::protocol::format::kOrvanBinary, e));
  }
  if (p.ints != e.ints || p.text_bytes != e.text_bytes || p.rows != e.rows) {
    std::fprintf(stderr, "checksums differ\n");
    return 1;
  }
  // The rate comes from the median time: 1,000,000 rows in 0.5 s is 2,000,000 rows/s. A final
  // ratio above 1 means the engine was faster.
  double r_pg = static_cast<double>(rows) / median(t_pg);
  double r_engine = static_cast<double>(rows) / median(t_engine);
  std::printf("rows: %zu (int8, float8, text), median of %d interleaved runs\n", rows, repeats);
  std::printf("PostgreSQL 15, format 1:     %10.0f rows/s\n", r_pg);
  std::printf("engine stand-in, format 2:   %10.0f rows/s\n", r_engine);
  std::printf("ratio engine / PostgreSQL:   %.2f\n", r_engine / r_pg);
  return 0;
}
