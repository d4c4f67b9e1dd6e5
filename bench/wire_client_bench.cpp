// Streams 1M rows of (int8, float8, text) from a PostgreSQL 15 table with the
// blocking wire client and with libpq (binary results, whole-result and
// single-row modes), touching every cell, and prints rows/s and the ratios.
//
//   wire_client_bench [rows] [repeats]

#include <libpq-fe.h>
#include <sys/resource.h>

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
#include "test_postgres.hpp"

namespace {

using orvandb::test::AuthMethod;
using orvandb::test::TestPostgres;
using Clock = std::chrono::steady_clock;

// All three readers run this one statement and fold its cells into a Checksum by column position,
// so the column order here must match their code. Each opens its own connection before starting
// its clock and returns the elapsed seconds. measure wraps a reader to add CPU time and check the
// row count, and main compares the sums between readers before it prints medians. The table is
// created and read once untimed before the first measured round.
constexpr const char* kQuery = "SELECT a, b, c FROM bench_rows";

// What every reader computes from the cells, so none of the work is skipped.
struct Checksum {
  // For the three rows 1 to 3 of the table main creates, ints is 6, floats is 1.5 and text_bytes
  // is 15, five for each of "row-1" to "row-3".
  std::int64_t ints = 0;
  double floats = 0;
  std::size_t text_bytes = 0;
  std::size_t rows = 0;
};

// PostgreSQL sends binary int8 and float8 values as eight big-endian bytes, which the swap turns
// round for a little-endian host. The copy is needed because a cell may start at any address; p
// must have eight readable bytes.
std::uint64_t be64(const void* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return std::byteswap(v);
}

// User and system time of all threads of this process. The PostgreSQL server's processes are not
// part of it.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux reports this in KiB, as the highest value so far, so it never falls when memory is
  // freed.
  return usage.ru_maxrss;
}

double ours(const orvandb::core::Config& config, Checksum& sum) {
  auto client = orvandb::core::Client::connect_tcp(config);
  if (!client) {
    std::fprintf(stderr, "connect: %s\n", client.error().display().c_str());
    std::exit(1);
  }
  auto start = Clock::now();
  auto stream = client->query_stream(kQuery, 65536, orvandb::core::protocol::format::kBinary);
  if (!stream) std::exit(1);
  while (true) {
    auto batch = stream->next_batch();
    if (!batch) {
      std::fprintf(stderr, "stream: %s\n", batch.error().display().c_str());
      std::exit(1);
    }
    // An empty batch pointer marks the end of the stream, while a failed one was handled above.
    if (!*batch) break;
    const auto& rows = **batch;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto row = rows[i];
      // The cursor walks the row's cells in order, so the three next calls must follow the column
      // order of kQuery.
      orvandb::core::types::CellCursor cells(row.cells, row.column_count);
      auto a = cells.next();
      auto b = cells.next();
      auto c = cells.next();
      // Two tests are needed: the first for a cell that could not be read, the second for NULL,
      // which has no payload. Either adds nothing to the sums, but the row is still counted.
      if (a && a->payload) sum.ints += static_cast<std::int64_t>(be64(a->payload->data()));
      if (b && b->payload) sum.floats += std::bit_cast<double>(be64(b->payload->data()));
      if (c && c->payload) sum.text_bytes += c->payload->size();
      ++sum.rows;
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Returns only a working connection, since a failure ends the program. The caller owns it and must
// call PQfinish.
PGconn* pq_connect(const TestPostgres& pg) {
  std::string conninfo = fmt::format("host=127.0.0.1 port={} user={} dbname=postgres", pg.port(),
                                     TestPostgres::user(AuthMethod::Trust));
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::fprintf(stderr, "libpq: %s\n", PQerrorMessage(conn));
    std::exit(1);
  }
  return conn;
}

// Works for a whole result or a single row. The result must be in binary format, because be64
// reads raw eight-byte values; both callers ask for that with the final 1 in their query call.
void pq_rows(const PGresult* res, Checksum& sum) {
  int n = PQntuples(res);
  for (int i = 0; i < n; ++i) {
    if (!PQgetisnull(res, i, 0)) sum.ints += static_cast<std::int64_t>(be64(PQgetvalue(res, i, 0)));
    if (!PQgetisnull(res, i, 1)) sum.floats += std::bit_cast<double>(be64(PQgetvalue(res, i, 1)));
    if (!PQgetisnull(res, i, 2)) sum.text_bytes += static_cast<std::size_t>(PQgetlength(res, i, 2));
    ++sum.rows;
  }
}

double libpq_whole(const TestPostgres& pg, Checksum& sum) {
  PGconn* conn = pq_connect(pg);
  auto start = Clock::now();
  // This returns only when libpq holds the complete result in memory, so the cells are read after
  // the last row has arrived.
  PGresult* res = PQexecParams(conn, kQuery, 0, nullptr, nullptr, nullptr, nullptr, 1);
  if (PQresultStatus(res) != PGRES_TUPLES_OK) std::exit(1);
  pq_rows(res, sum);
  PQclear(res);
  // Freeing the result is inside the timed span, as it is for each row in single-row mode; closing
  // the connection is not.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  PQfinish(conn);
  return secs;
}

double libpq_single_row(const TestPostgres& pg, Checksum& sum) {
  PGconn* conn = pq_connect(pg);
  auto start = Clock::now();
  if (!PQsendQueryParams(conn, kQuery, 0, nullptr, nullptr, nullptr, nullptr, 1)) std::exit(1);
  // libpq accepts this mode only after the query is sent and before the first PQgetResult.
  PQsetSingleRowMode(conn);
  while (PGresult* res = PQgetResult(conn)) {
    // After the last row libpq delivers a final result with no rows, which is skipped here but
    // still cleared. An error result is skipped too, and then shows up as a wrong row count in
    // measure.
    if (PQresultStatus(res) == PGRES_SINGLE_TUPLE) pq_rows(res, sum);
    PQclear(res);
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  PQfinish(conn);
  return secs;
}

// One measurement: seconds, client CPU seconds and the rows read.
struct Run {
  double seconds;
  double cpu;
};

// Each run starts from an empty Checksum, so sum ends up holding one run's figures and not a total
// over the rounds. The CPU figure covers the whole call, including connecting, while the seconds
// are those the reader timed itself.
template <class F>
Run measure(std::size_t rows, Checksum& sum, F&& run) {
  Checksum local;
  double cpu0 = cpu_seconds();
  double secs = run(local);
  double cpu = cpu_seconds() - cpu0;
  if (local.rows != rows) {
    std::fprintf(stderr, "read %zu rows, expected %zu\n", local.rows, rows);
    std::exit(1);
  }
  sum = local;
  return Run{secs, cpu};
}

// Takes a copy because it sorts. Five values give the third smallest, four give the upper of the
// middle two; the list must not be empty.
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
  auto config = (*pg)->config(AuthMethod::Trust);
  {
    auto client = orvandb::core::Client::connect_tcp(config);
    if (!client) return 1;
    auto made = client->simple_query(fmt::format(
        "CREATE TABLE bench_rows (a int8, b float8, c text);"
        "INSERT INTO bench_rows SELECT i, i * 0.25, 'row-' || i FROM generate_series(1, {}) i",
        rows));
    // Sent on its own because PostgreSQL refuses VACUUM inside a transaction block, and several
    // statements in one simple query run as one.
    if (made) made = client->simple_query("VACUUM ANALYZE bench_rows");
    if (!made) {
      std::fprintf(stderr, "setup: %s\n", made.error().display().c_str());
      return 1;
    }
  }
  Checksum warm;
  ours(config, warm);  // loads the table into the server's buffers

  // The three readers take turns, so a change in the machine's load hits
  // them alike; medians are reported.
  long rss_before = peak_rss_kib();
  Checksum a, b, c;
  std::vector<double> t_ours, t_single, t_whole, c_ours, c_single, c_whole;
  long rss_ours = 0;
  for (int r = 0; r < repeats; ++r) {
    Run o = measure(rows, a, [&](Checksum& s) { return ours(config, s); });
    // The process peak only grows: the first round, before libpq's whole
    // result, shows what the wire client needed.
    if (r == 0) rss_ours = peak_rss_kib() - rss_before;
    Run s1 = measure(rows, b, [&](Checksum& s) { return libpq_single_row(**pg, s); });
    Run w = measure(rows, c, [&](Checksum& s) { return libpq_whole(**pg, s); });
    t_ours.push_back(o.seconds);
    c_ours.push_back(o.cpu);
    t_single.push_back(s1.seconds);
    c_single.push_back(s1.cpu);
    t_whole.push_back(w.seconds);
    c_whole.push_back(w.cpu);
  }
  long rss_whole = peak_rss_kib() - rss_before;
  if (a.ints != b.ints || a.ints != c.ints || a.text_bytes != c.text_bytes) {
    std::fprintf(stderr, "checksums differ\n");
    return 1;
  }
  double cpu_ours = median(c_ours);
  double cpu_single = median(c_single);
  double cpu_whole = median(c_whole);

  // The rate comes from the median time: 1,000,000 rows in 0.25 s is 4,000,000 rows/s.
  double r_ours = static_cast<double>(rows) / median(t_ours);
  double r_single = static_cast<double>(rows) / median(t_single);
  double r_whole = static_cast<double>(rows) / median(t_whole);
  std::printf("rows: %zu (int8, float8, text), median of %d interleaved runs\n", rows, repeats);
  std::printf("wire client (blocking, batches of 65536): %10.0f rows/s\n", r_ours);
  std::printf("libpq single-row mode:                    %10.0f rows/s\n", r_single);
  std::printf("libpq whole result:                       %10.0f rows/s\n", r_whole);
  std::printf(
      "client CPU per run: wire client %.3f s, libpq single-row %.3f s, libpq whole %.3f s\n",
      cpu_ours, cpu_single, cpu_whole);
  // Above 1 the wire client is faster.
  std::printf("ratio vs libpq single-row: %.2f\n", r_ours / r_single);
  std::printf("ratio vs libpq whole:      %.2f\n", r_ours / r_whole);
  std::printf("peak RSS growth: wire client %ld KiB; after libpq whole result %ld KiB\n", rss_ours,
              rss_whole);
  return 0;
}
