// The asynchronous wire stack under load.
//
// 1. 1M rows (int8, float8, text) from a PostgreSQL 15 table, read by the
//    asynchronous client and by the blocking client in turns within one run,
//    every cell touched: rows/s of each, their ratio, and the peak memory
//    growth of the asynchronous reader.
// 2. A pool of 8 connections to the engine stand-in: 8 concurrent streams of
//    the same 1M-row table against one stream alone (aggregate rows/s and the
//    ratio).
//
//   ORVAND_PATH=<built orvand> async_client_bench [rows] [repeats]

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "orvandb/async_connection.hpp"
#include "orvandb/core/client/async_client.hpp"
#include "orvandb/core/client/async_query_stream.hpp"
#include "orvandb/core/client/client.hpp"
#include "orvandb/core/log.hpp"
#include "orvandb/core/types/value.hpp"
#include "orvandb/pool.hpp"
#include "orvandb/process.hpp"
#include "test_postgres.hpp"

namespace {

using asio::awaitable;
using orvandb::test::AuthMethod;
using orvandb::test::TestPostgres;
using Clock = std::chrono::steady_clock;
namespace core = orvandb::core;

// Runs one query through several clients and compares their speed. The PostgreSQL part alternates
// an asynchronous and a blocking read and requires their checksums to agree; the engine part
// alternates one pooled stream with eight. Both pass each batch to the same cell-reading routine,
// which adds to a Checksum, so a reader cannot finish without decoding its rows. Setup errors and
// wrong counts end the process, so printed rates come from complete reads.
constexpr const char* kQuery = "SELECT a, b, c FROM bench_rows";

// Totals that are added to and not reset by the readers, so a caller starts each read with a fresh
// one. ints, text_bytes and rows are compared between readers; floats only makes sure that column
// is read too.
struct Checksum {
  std::int64_t ints = 0;
  double floats = 0;
  std::size_t text_bytes = 0;
  std::size_t rows = 0;
};

// PostgreSQL's binary format is big-endian, the engine's little-endian.
std::uint64_t read64(const std::byte* p, bool big_endian) {
  std::uint64_t v;
  // memcpy because a payload inside a received message need not be aligned for a 64-bit load.
  std::memcpy(&v, p, 8);
  return big_endian ? std::byteswap(v) : v;
}

// The cursor yields cells in column order, so a, b and c must be taken in the order of the SELECT
// list. A null cell has no payload and adds nothing, but its row still counts. The first two
// payloads must be 8-byte binary values, not text.
void touch(const core::RowBatch& rows, bool big_endian, Checksum& sum) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto row = rows[i];
    core::types::CellCursor cells(row.cells, row.column_count);
    auto a = cells.next();
    auto b = cells.next();
    auto c = cells.next();
    if (a && a->payload)
      sum.ints += static_cast<std::int64_t>(read64(a->payload->data(), big_endian));
    if (b && b->payload)
      sum.floats += std::bit_cast<double>(read64(b->payload->data(), big_endian));
    if (c && c->payload) sum.text_bytes += c->payload->size();
    ++sum.rows;
  }
}

// Being noreturn, it lets callers dereference a result right after the check. std::exit does not
// unwind the stack, so the callers' locals are not destroyed.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// On Linux ru_maxrss is in KiB and is a high-water mark: it never falls, so a difference shows
// only growth beyond the earlier peak.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Takes a copy because it sorts. An even count gives the upper middle value, so {1, 2, 3, 4} gives
// 3; an empty vector is not allowed.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The clock starts after the connection is made, so the time covers the query and the reading of
// its rows, as in the asynchronous twin.
double blocking_read(const core::Config& config, Checksum& sum) {
  auto client = core::Client::connect_tcp(config);
  if (!client) die("connect: " + client.error().display());
  const auto start = Clock::now();
  auto stream = client->query_stream(kQuery, 65'536, core::protocol::format::kBinary);
  if (!stream) die("stream: " + stream.error().display());
  while (true) {
    auto batch = stream->next_batch();
    if (!batch) die("batch: " + batch.error().display());
    // An empty optional inside a good result is the end of the stream; an error is caught one line
    // earlier.
    if (!*batch) break;
    touch(**batch, true, sum);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// config and sum are held by reference across suspensions, so they must outlive the coroutine;
// async_read sees to that by blocking until it has finished.
awaitable<double> async_read_task(const core::Config& config, Checksum& sum) {
  auto client = co_await core::AsyncClient::connect(config);
  if (!client) die("connect: " + client.error().display());
  const auto start = Clock::now();
  auto stream = co_await client->query_stream(kQuery, 65'536, core::protocol::format::kBinary);
  if (!stream) die("stream: " + stream.error().display());
  while (true) {
    auto batch = co_await stream->next_batch();
    if (!batch) die("batch: " + batch.error().display());
    if (!*batch) break;
    touch(**batch, true, sum);
  }
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

double async_read(const core::Config& config, Checksum& sum) {
  asio::io_context io;
  double seconds = 0;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { seconds = co_await async_read_task(config, sum); },
      asio::detached);
  // run returns once the context has no work left, that is when the coroutine is done, so seconds
  // is set by then.
  io.run();
  return seconds;
}

void against_postgres(std::size_t rows, int repeats) {
  auto pg = TestPostgres::start();
  if (!pg) die("PostgreSQL: " + pg.error());
  const auto config = (*pg)->config(AuthMethod::Trust);
  {
    auto client = core::Client::connect_tcp(config);
    if (!client) die("connect: " + client.error().display());
    auto made = client->simple_query(fmt::format(
        "CREATE TABLE bench_rows (a int8, b float8, c text);"
        "INSERT INTO bench_rows SELECT i, i * 0.25, 'row-' || i FROM generate_series(1, {}) i",
        rows));
    // VACUUM cannot run inside a transaction block, and statements sent together in one simple
    // query share one, so it goes in a query of its own.
    if (made) made = client->simple_query("VACUUM ANALYZE bench_rows");
    if (!made) die("setup: " + made.error().display());
  }
  // This untimed read warms the server's caches and puts the blocking client's memory into the
  // baseline taken next.
  Checksum warm;
  blocking_read(config, warm);

  const long rss_before = peak_rss_kib();
  long rss_async = 0;
  std::vector<double> t_async, t_blocking;
  Checksum a, b;
  for (int r = 0; r < repeats; ++r) {
    a = {};
    b = {};
    t_async.push_back(async_read(config, a));
    // Only the first round is measured, and before that round's blocking read, because later peaks
    // could not be told apart.
    if (r == 0) rss_async = peak_rss_kib() - rss_before;
    t_blocking.push_back(blocking_read(config, b));
    if (a.rows != rows || b.rows != rows || a.ints != b.ints || a.text_bytes != b.text_bytes) {
      die("the two readers disagree");
    }
  }
  const double r_async = static_cast<double>(rows) / median(t_async);
  const double r_blocking = static_cast<double>(rows) / median(t_blocking);
  std::printf("PostgreSQL 15, %zu rows (int8, float8, text), median of %d interleaved runs\n", rows,
              repeats);
  std::printf("  asynchronous client: %10.0f rows/s\n", r_async);
  std::printf("  blocking client:     %10.0f rows/s\n", r_blocking);
  std::printf("  ratio async/blocking: %.2f\n", r_async / r_blocking);
  std::printf("  peak RSS growth of the first asynchronous read: %ld KiB\n", rss_async);
}

// ---------------------------------------------------------------------------

awaitable<void> pooled_stream(orvandb::ConnectionPool& pool, Checksum& sum) {
  auto conn = co_await pool.get();
  if (!conn) die("check-out: " + conn.error().display());
  // The engine's values are little-endian, hence the false given to touch below.
  auto stream = co_await (*conn)->wire_client()->query_stream(kQuery, 65'536);
  if (!stream) die("stream: " + stream.error().display());
  while (true) {
    auto batch = co_await stream->next_batch();
    if (!batch) die("batch: " + batch.error().display());
    if (!*batch) break;
    touch(**batch, false, sum);
  }
}

// Seconds for `streams` concurrent reads of the table on `threads` workers.
// The pool's connections live on `io` (sockets belong to the context they
// were opened on), so every run reuses it.
double pooled_run(asio::io_context& io, orvandb::ConnectionPool& pool, int streams, int threads,
                  std::size_t rows) {
  // A context that ran out of work stays stopped, and run would return at once without this call.
  // No thread may be inside run here; the joins of the previous call ensure it.
  io.restart();
  // Sized once before the spawns, because each coroutine keeps a reference to its element. One
  // coroutine writes each element, so no lock is needed.
  std::vector<Checksum> sums(static_cast<std::size_t>(streams));
  for (auto& s : sums) {
    asio::co_spawn(io, pooled_stream(pool, s), asio::detached);
  }
  // The spawned coroutines are only queued until a worker calls run, so the time includes the
  // connection check-outs.
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) workers.emplace_back([&] { io.run(); });
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const auto& s : sums) {
    if (s.rows != rows) die(fmt::format("a stream read {} rows, expected {}", s.rows, rows));
  }
  return seconds;
}

void against_engine(std::size_t rows, int repeats) {
  if (std::getenv("ORVAND_PATH") == nullptr) {
    std::printf("engine stand-in: skipped (set ORVAND_PATH to the built orvand)\n");
    return;
  }
  // A private folder of our own (mkdtemp: exclusive, 0700).
  std::string pattern = (std::filesystem::temp_directory_path() / "async-bench-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters in place, so dir must be built from
  // pattern afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) die("cannot create a temporary folder");
  const std::filesystem::path dir = pattern;
  // The engine writes its log into the working folder: keep it in ours.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  auto engine = orvandb::OrvanProcess::start();
  // The working folder belongs to the whole process, so it is put back before the start result is
  // checked.
  std::filesystem::current_path(previous);
  if (!engine) die("engine: " + engine.error().display());
  auto endpoint = engine->endpoint();
  if (!endpoint) die("engine: " + endpoint.error().display());

  // Declared before the pool: its connections must close before the context.
  asio::io_context io;
  orvandb::PoolConfig config;
  config.endpoint = *endpoint;
  config.database = (dir / "bench.orvan").string();
  // Matches the eight concurrent streams, so each can hold a connection of its own.
  config.max_size = 8;
  config.create_mode = orvandb::CreateMode::CreateAndReplace;
  auto pool = orvandb::ConnectionPool::build(config);
  if (!pool) die("pool: " + pool.error().display());
  {
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          auto conn = co_await pool->get();
          if (!conn) die("check-out: " + conn.error().display());
          // range leaves out its upper bound, hence rows + 1: for 3 rows it yields 1, 2, 3, as
          // generate_series does on the PostgreSQL side. The cast on 0.25 makes b a DOUBLE rather
          // than a DECIMAL, which touch relies on.
          const std::string sql = fmt::format(
              "CREATE TABLE bench_rows AS SELECT range::BIGINT AS a, range * 0.25::DOUBLE AS b, "
              "'row-' || range::VARCHAR AS c FROM range(1, {})",
              rows + 1);
          auto made = co_await (*conn)->execute_command(sql);
          if (!made) die("setup: " + made.error().display());
        },
        asio::detached);
    io.run();
  }
  pooled_run(io, *pool, 8, 4, rows);  // opens the 8 connections, warms the engine

  std::vector<double> t_one, t_eight;
  for (int r = 0; r < repeats; ++r) {
    t_one.push_back(pooled_run(io, *pool, 1, 1, rows));
    t_eight.push_back(pooled_run(io, *pool, 8, 4, rows));
  }
  const double r_one = static_cast<double>(rows) / median(t_one);
  // Each stream reads the whole table, so the sum is 8 * rows: 1M rows each in 2 s is 4M rows/s.
  // If one stream takes 1 s, the ratio is 4.00.
  const double r_eight = 8.0 * static_cast<double>(rows) / median(t_eight);
  std::printf("engine stand-in, pool of 8, %zu rows per stream, median of %d interleaved runs\n",
              rows, repeats);
  std::printf("  one stream:                %10.0f rows/s\n", r_one);
  std::printf("  8 concurrent streams (sum): %10.0f rows/s on 4 worker threads\n", r_eight);
  std::printf("  ratio 8 streams / 1 stream: %.2f\n", r_eight / r_one);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
  // Must be at least 1, since the medians need a time to pick.
  const int repeats = argc > 2 ? std::stoi(argv[2]) : 5;
  core::core_logger()->set_level(spdlog::level::warn);
  std::printf("load average at start: ");
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char line[128] = {};
    if (std::fgets(line, sizeof line, f)) std::printf("%s", line);
    std::fclose(f);
  }
  against_postgres(rows, repeats);
  against_engine(rows, repeats);
  return 0;
}
