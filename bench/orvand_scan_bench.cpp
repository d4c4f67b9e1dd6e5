// Scanning a 10M-row table of (BIGINT, BIGINT, DECIMAL(15,2), DOUBLE, DATE,
// VARCHAR): (1) in-process through the engine's own streaming chunks, (2)
// through the engine server's wire protocol with the system's blocking
// client decoding every cell, and with a framing-only reader, plus a
// framing-only read of range(100M). Median of 3; rows/s, MB/s, CPU, RSS.
//
// The same for a 150,000-row mixed-type result generated per row, in-process
// and through the wire (framing only).
//
// Last, (3): the same in-memory table in-process and through the stand-in
// (framing only), interleaved, with the ratio of their rates. With
// ORVAND_SCAN_SIDE_BY_SIDE_ONLY set, only (3) and (4) run. (4): SELECT 1 in-process
// against its round trip through the stand-in, with the stand-in's CPU.
//
//   orvand_scan_bench [rows] [repeats] [mixed rows]

#include <duckdb.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/stream_start.hpp"
#include "orvandb/core/client/client.hpp"
#include "orvandb/core/types/sql_type.hpp"
#include "orvandb/core/types/value.hpp"
#include "process_cpu.hpp"
#include "support/orvand_process.hpp"
#include "support/raw_client.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using bench::process_cpu_seconds;

using Clock = std::chrono::steady_clock;

std::string table_sql(long rows) {
  return fmt::format(
      "SELECT i AS id, i * 7 AS k, CAST(i % 100000 AS DECIMAL(15,2)) / 100 AS amount, i * 0.5 AS "
      "ratio, "
      "DATE '2000-01-01' + CAST(i % 10000 AS INTEGER) AS day, 'customer-' || CAST(i % 1000 AS "
      "VARCHAR) AS name "
      "FROM range({}) t(i)",
      rows);
}

// Adds user and system time over all threads of this process, so the engine's worker threads count
// and the result can grow faster than the wall clock. It is a running total: callers read it
// before and after a pass and subtract. 2 s + 1 s with 600000 us + 700000 us gives 4.3.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The kernel keeps this as a high-water mark, in KiB on Linux, so it never falls when memory is
// freed, and it leaves out child processes.
long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct Run {
  double seconds = 0;
  double cpu = 0;
  std::uint64_t rows = 0;
  // What is counted depends on the reader: a flat figure per row in in_process, the cell bytes in
  // decoded, whole row messages in framing_on. MB/s is therefore not directly comparable between
  // them, while rows/s is.
  std::uint64_t bytes = 0;
};

// Takes the runs by value because it sorts them. It picks one whole run by its time, so the rate,
// CPU and row count printed together come from the same pass. There must be at least one run; with
// an even number the slower of the middle two is taken, as index 2 of 4.
void report(const char* name, std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
  const Run& m = runs[runs.size() / 2];
  std::fprintf(stderr, "%-36s %10.2f M rows/s %9.1f MB/s %7.3f s  cpu %6.3f s  rows %llu\n", name,
               static_cast<double>(m.rows) / m.seconds / 1e6,
               static_cast<double>(m.bytes) / m.seconds / 1e6, m.seconds, m.cpu,
               static_cast<unsigned long long>(m.rows));
}

// The mixed-type result (DATE, TIMESTAMP, TIMESTAMPTZ, NUMERIC(38,4), BOOLEAN,
// BIGINT, DOUBLE, TEXT) generated per row, its NUMERIC either cast from text
// or computed (the same values). The engine's text-to-DECIMAL(38,s) cast costs tens of
// microseconds a row, so the text form is slow in-process already; the wire
// should add to either form what it adds to the computed one.
std::string wide_sql(long rows, bool numeric_from_text) {
  // Both forms give the same number, negative for even i. For i = 3 the text form joins '3' and
  // '123456789012345.6789' into 3123456789012345.6789, and the computed form adds 3 * 10^15 to
  // 123456789012345.6789. The multiplier has 15 zeros because 15 digits follow i before the point;
  // change one form and the other must follow.
  const char* amount =
      numeric_from_text
          ? "CAST(CASE WHEN i % 2 = 0 THEN '-' ELSE '' END || CAST(i AS VARCHAR) || "
            "'123456789012345.6789' AS NUMERIC(38,4))"
          : "CAST((CASE WHEN i % 2 = 0 THEN -1 ELSE 1 END) * (CAST(i AS NUMERIC(38,4)) * "
            "1000000000000000 + 123456789012345.6789) AS NUMERIC(38,4))";
  return fmt::format(
      "SELECT i::BIGINT AS id, DATE '2000-01-01' + CAST(i % 10000 AS INTEGER) AS d, "
      "make_timestamp(946684800000000 + i * 1000003) AS ts, "
      "CAST(make_timestamp(946684800000000 - i * 7777777) AS TIMESTAMPTZ) AS tstz, {} AS amount, "
      "i % 3 = 0 AS flag, CAST(i AS DOUBLE) / 4 AS quarter, "
      "CASE WHEN i % 1000 = 0 THEN NULL ELSE 'row-' || CAST(i AS VARCHAR) END AS label "
      "FROM range({}) AS s(i) ORDER BY i",
      amount, rows);
}

// (1) In-process: the engine's streaming chunks, every vector touched.
Run in_process(duckdb_connection conn, const char* sql = "SELECT * FROM bench") {
  Run r;
  // Prepare, execute, fetch and cleanup all fall between the two readings, so the figure covers
  // the whole life of the statement.
  double cpu0 = cpu_seconds();
  auto start = Clock::now();
  duckdb_prepared_statement stmt;
  duckdb_prepare(conn, sql, &stmt);
  duckdb_result res;
  // A streaming execute lets the engine produce rows as chunks are fetched, so the loop below
  // drives the scan and the full result is not gathered first.
  duckdb_execute_prepared_streaming(stmt, &res);
  std::int64_t sum = 0;
  // A null chunk ends the loop. Each chunk fetched belongs to the caller, so it is destroyed in
  // the loop body; otherwise memory would grow with the table.
  while (duckdb_data_chunk chunk = duckdb_fetch_chunk(res)) {
    idx_t n = duckdb_data_chunk_get_size(chunk);
    auto* a =
        static_cast<std::int64_t*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 0)));
    auto* s = static_cast<duckdb_string_t*>(
        duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 5)));
    for (idx_t i = 0; i < n; ++i) sum += a[i] + s[i].value.inlined.length;
    r.rows += n;
    // A flat 36 bytes a row, not a measured size: a chunk of 2048 rows adds 73,728. The characters
    // of the strings are not in it.
    r.bytes += n * (8 + 8 + 8 + 8 + 4) + 0;
    duckdb_destroy_data_chunk(&chunk);
  }
  duckdb_destroy_result(&res);
  duckdb_destroy_prepare(&stmt);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpu = cpu_seconds() - cpu0;
  // Using sum here keeps the compiler from dropping the reads in the loop as dead code. The branch
  // prints at most an empty line.
  if (sum == 42) std::puts("");
  return r;
}

// With a file given, attaches it as "b" and puts it first on the search path, so that a plain
// "bench" finds the table there. An empty file skips this, which main needs for the connection
// that creates the database. Any failure ends the process.
orvandb::core::Client connect(int port, const std::string& file) {
  orvandb::core::Config cfg;
  cfg.host = "127.0.0.1";
  cfg.port = static_cast<std::uint16_t>(port);
  cfg.user = "quenlo_internal_user";
  auto c = orvandb::core::Client::connect_tcp(cfg);
  if (!c) {
    std::fprintf(stderr, "connect: %s\n", c.error().display().c_str());
    std::exit(1);
  }
  if (!file.empty()) {
    for (std::string sql : {fmt::format("ATTACH DATABASE \"{}\" AS \"b\"", file),
                            std::string("SET search_path TO \"b\", public")}) {
      if (auto ok = c->simple_query(sql); !ok) {
        std::fprintf(stderr, "%s: %s\n", sql.c_str(), ok.error().display().c_str());
        std::exit(1);
      }
    }
  }
  // The client sits inside the local wrapper c, so a plain return of *c would not move it; the
  // explicit move hands it to the caller.
  return std::move(*c);
}

// (2a) The system's blocking client, every cell decoded by its column type.
Run decoded(int port, const std::string& file) {
  // Connecting and attaching happen before the clock starts, so only the query and its decoding
  // are timed.
  auto client = connect(port, file);
  Run r;
  double cpu0 = cpu_seconds();
  auto start = Clock::now();
  auto stream = client.query_stream("SELECT * FROM bench", 65536);
  if (!stream) std::exit(1);
  std::vector<orvandb::core::types::SqlType> types;
  std::int64_t sum = 0;
  while (true) {
    auto batch = stream->next_batch();
    // There are two layers to test: a failed result is a stream error and ends the process, while
    // a successful result holding nothing marks the normal end of the rows.
    if (!batch) {
      std::fprintf(stderr, "stream: %s\n", batch.error().display().c_str());
      std::exit(1);
    }
    if (!*batch) break;
    // Filled once, from the first batch at which the columns are known, then reused for every row.
    // The order must stay that of the columns, since the cells below are matched to types by
    // position.
    if (types.empty() && stream->columns()) {
      for (const auto& c : *stream->columns())
        types.push_back(orvandb::core::types::SqlType::from_oid(c.type_oid, c.type_modifier));
    }
    const auto& rows = **batch;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto row = rows[i];
      r.bytes += row.cells.size();
      orvandb::core::types::CellCursor cells(row.cells, row.column_count);
      for (const auto& t : types) {
        auto cell = cells.next();
        if (!cell) break;
        auto v = orvandb::core::types::decode_value(t, *cell);
        // Only the index of the decoded value is added up, which is enough to make the result of
        // each decode count as used.
        sum += static_cast<std::int64_t>(v.index());
      }
      ++r.rows;
    }
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpu = cpu_seconds() - cpu0;
  if (sum == 42) std::puts("");
  return r;
}

// (2b) Framing only: the bytes are read in large pieces and split into
// messages, nothing decoded.
Run framing_on(orvand::testing::RawClient& c, const std::string& sql) {
  // Reads straight from the client's socket, so the replies to earlier statements must have been
  // read up to their ReadyForQuery; a leftover 'Z' would end this loop before the rows arrive.
  Run r;
  double cpu0 = cpu_seconds();
  auto start = Clock::now();
  c.extended(sql);
  std::vector<char> buf(1 << 20);
  std::size_t have = 0;
  bool done = false;
  while (!done) {
    // New bytes go after the have bytes kept from the last pass, which are the start of a message
    // not yet complete.
    ssize_t n = ::recv(c.fd(), buf.data() + have, buf.size() - have, 0);
    if (n <= 0) {
      std::fprintf(stderr, "connection ended\n");
      std::exit(1);
    }
    have += static_cast<std::size_t>(n);
    std::size_t at = 0;
    // Five bytes are the one-byte tag and the four-byte length, the least needed to know how long
    // a message is.
    while (have - at >= 5) {
      std::uint32_t len;
      // Copied out because the length follows a one-byte tag and may lie at an unaligned address.
      std::memcpy(&len, buf.data() + at + 1, 4);
      // The protocol sends the length with its high byte first, so the swap suits a little-endian
      // host: bytes 00 00 00 2A become 42.
      len = __builtin_bswap32(len);
      // The length counts its own four bytes but not the tag, so a length of 42 means 43 bytes in
      // all. If the tail has not arrived, the message stays in the buffer for the next recv.
      if (have - at < 1 + static_cast<std::size_t>(len)) break;
      char tag = buf[at];
      if (tag == 'D') {
        ++r.rows;
        r.bytes += 1 + len;
      } else if (tag == 'E') {
        std::fprintf(stderr, "server error\n");
        std::exit(1);
      } else if (tag == 'Z') {
        // ReadyForQuery answers the Sync at the end of the exchange, so nothing more is expected
        // after it.
        done = true;
      }
      at += 1 + len;
    }
    // Moves the incomplete tail to the front. The two ranges can overlap, which memmove allows and
    // memcpy does not.
    std::memmove(buf.data(), buf.data() + at, have - at);
    have -= at;
    // Still full after the move means that one message is larger than the buffer. Doubling makes
    // room for it, and also keeps the next recv from asking for zero bytes, whose return of 0
    // would be taken for a closed connection.
    if (have == buf.size()) buf.resize(buf.size() * 2);
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpu = cpu_seconds() - cpu0;
  return r;
}

Run framing(int port, const std::string& file, const std::string& sql) {
  // Every pass opens its own connection, and the set-up replies are read to the end before
  // framing_on starts its clock.
  orvand::testing::RawClient c(port);
  c.startup();
  if (!file.empty()) {
    c.query(fmt::format("ATTACH DATABASE \"{}\" AS \"b\"", file));
    c.read_until_ready();
    c.query("SET search_path TO \"b\", public");
    c.read_until_ready();
  }
  return framing_on(c, sql);
}

// Picks its run the same way as report, so the ratio printed in (3) is made from the same runs as
// the two lines above it.
double median_rate(std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
  const Run& m = runs[runs.size() / 2];
  return static_cast<double>(m.rows) / m.seconds;
}

// (3) The same in-memory table scanned in-process and through the stand-in
// with the framing-only reader, the two interleaved in one run; the ratio of
// their median rates.
void side_by_side(long rows, int repeats) {
  duckdb_database db;
  duckdb_connection conn;
  // A null path opens an in-memory database, so this side reads no file.
  duckdb_open(nullptr, &db);
  duckdb_connect(db, &conn);
  duckdb_result res;
  duckdb_query(conn, ("CREATE TABLE bench AS " + table_sql(rows)).c_str(), &res);
  duckdb_destroy_result(&res);

  orvand::testing::OrvandProcess engine;
  orvand::testing::RawClient c(engine.port());
  c.startup();
  c.query("CREATE TABLE bench AS " + table_sql(rows));
  // The raw client hands back an error as an ordinary message, so the reply has to be searched for
  // an 'E' before the scans can rely on the table.
  for (const auto& m : c.read_until_ready()) {
    if (m.tag == 'E') {
      std::fprintf(stderr, "the stand-in could not create the table\n");
      std::exit(1);
    }
  }
  std::vector<Run> local, wire;
  std::vector<double> engine_cpu;
  // Alternating the two sides spreads any drift in the machine's load over both, instead of
  // letting it fall on one.
  for (int i = 0; i < repeats; ++i) {
    local.push_back(in_process(conn));
    const double cpu0 = process_cpu_seconds(engine.pid());
    wire.push_back(framing_on(c, "SELECT * FROM bench"));
    engine_cpu.push_back(process_cpu_seconds(engine.pid()) - cpu0);
  }
  // Sorted apart from the runs, so this median may come from a different pass than the median wall
  // time.
  std::sort(engine_cpu.begin(), engine_cpu.end());
  report("(3) in-process, in-memory table", local);
  report("(3) stand-in framing only, same", wire);
  std::fprintf(stderr, "(3) the stand-in's own CPU a scan, median %.3f s\n",
               engine_cpu[engine_cpu.size() / 2]);
  std::fprintf(stderr, "(3) ratio stand-in / in-process        %.2fx\n",
               median_rate(wire) / median_rate(local));
  duckdb_disconnect(&conn);
  duckdb_close(&db);
}

// (4) A short statement: SELECT 1 prepared and run in-process, against its
// round trip through the stand-in (Parse, Bind, Describe, Execute, Sync), the
// two interleaved; median microseconds and the stand-in's CPU per statement.
void short_statement(int repeats) {
  duckdb_database db;
  duckdb_connection conn;
  duckdb_open(nullptr, &db);
  duckdb_connect(db, &conn);
  orvand::testing::OrvandProcess engine;
  orvand::testing::RawClient c(engine.port());
  c.startup();
  // One clock reading covers 500 statements and is divided by 500, so each sample is a mean and
  // the medians below are medians of round means.
  constexpr int kPerRound = 500;
  std::vector<double> local_us, caller_us, wire_us;
  auto engine_cpu = [&] { return process_cpu_seconds(engine.pid()); };

  double wire_cpu = 0;
  for (int round = 0; round < repeats; ++round) {
    auto t0 = Clock::now();
    for (int i = 0; i < kPerRound; ++i) {
      duckdb_prepared_statement stmt;
      duckdb_prepare(conn, "SELECT 1", &stmt);
      duckdb_result res;
      duckdb_execute_prepared_streaming(stmt, &res);
      while (duckdb_data_chunk chunk = duckdb_fetch_chunk(res)) duckdb_destroy_data_chunk(&chunk);
      duckdb_destroy_result(&res);
      duckdb_destroy_prepare(&stmt);
    }
    local_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() /
                       kPerRound);
    t0 = Clock::now();
    for (int i = 0; i < kPerRound; ++i) {
      duckdb_prepared_statement stmt;
      duckdb_prepare(conn, "SELECT 1", &stmt);
      orvand::engine::ResultOwner res;
      if (!orvand::engine::start_streaming(stmt, res)) std::exit(1);
      while (duckdb_data_chunk chunk = duckdb_fetch_chunk(*res.get()))
        duckdb_destroy_data_chunk(&chunk);
      duckdb_destroy_prepare(&stmt);
    }
    caller_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() /
                        kPerRound);
    // Taken after both in-process loops, so that the difference spans just the round trips.
    const double cpu0 = engine_cpu();
    t0 = Clock::now();
    for (int i = 0; i < kPerRound; ++i) {
      c.extended("SELECT 1");
      // Waits for each reply before the next statement is sent, so nothing is pipelined and every
      // statement pays a full round trip.
      c.read_until_ready();
    }
    wire_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() /
                      kPerRound);
    wire_cpu += engine_cpu() - cpu0;
  }
  std::sort(local_us.begin(), local_us.end());
  std::sort(wire_us.begin(), wire_us.end());
  std::sort(caller_us.begin(), caller_us.end());
  std::fprintf(stderr,
               "(4) SELECT 1 in-process, tasks on the calling thread as the stand-in runs them "
               "%.1f us (%.2fx of the plain streaming execute)\n",
               caller_us[caller_us.size() / 2],
               caller_us[caller_us.size() / 2] / local_us[local_us.size() / 2]);
  const double l = local_us[local_us.size() / 2];
  const double w = wire_us[wire_us.size() / 2];
  // The CPU figure is a mean over all rounds, not a median: with 3 repeats, 0.15 s in total over
  // 1500 statements prints 100.0 us.
  std::fprintf(stderr,
               "(4) SELECT 1 in-process %.1f us, through the stand-in %.1f us (%.2fx), stand-in "
               "CPU %.1f us a statement\n",
               l, w, w / l, wire_cpu * 1e6 / (repeats * kPerRound));
  duckdb_disconnect(&conn);
  duckdb_close(&db);
}

}  // namespace

int main(int argc, char** argv) {
  long rows = argc > 1 ? std::atol(argv[1]) : 10000000;
  // Must be at least 1, because the medians index into the list of runs. atoi gives 0 for text
  // that is not a number.
  int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  long wide_rows = argc > 3 ? std::atol(argv[3]) : 150000;
  std::fprintf(stderr, "rows %ld, median of %d\n", rows, repeats);
  {
    // Printed first so that figures taken on a busy machine can be recognised as such.
    std::ifstream load("/proc/loadavg");
    std::string line;
    std::getline(load, line);
    std::fprintf(stderr, "load average %s\n", line.c_str());
  }
  // Only the variable's presence counts; even an empty value selects the short run, which returns
  // before the peak RSS line.
  if (std::getenv("ORVAND_SCAN_SIDE_BY_SIDE_ONLY")) {
    side_by_side(rows, repeats);
    short_statement(repeats);
    return 0;
  }

  {
    duckdb_database db;
    duckdb_connection conn;
    duckdb_open(nullptr, &db);
    duckdb_connect(db, &conn);
    duckdb_result res;
    duckdb_query(conn, ("CREATE TABLE bench AS " + table_sql(rows)).c_str(), &res);
    duckdb_destroy_result(&res);
    std::vector<Run> runs;
    for (int i = 0; i < repeats; ++i) runs.push_back(in_process(conn));
    report("(1) in-process chunks", runs);
    for (bool from_text : {false, true}) {
      std::string sql = wide_sql(wide_rows, from_text);
      std::vector<Run> wide;
      for (int i = 0; i < repeats; ++i) wide.push_back(in_process(conn, sql.c_str()));
      report(from_text ? "(1) mixed, NUMERIC from text" : "(1) mixed, NUMERIC computed", wide);
    }
    duckdb_disconnect(&conn);
    duckdb_close(&db);
  }

  test_support::TempDir temp("orvand-bench");
  const auto& dir = temp.path();
  std::string file = (dir / "bench.orvan").string();
  orvand::testing::OrvandProcess engine({}, dir);
  {
    auto c = connect(engine.port(), "");
    // The order matters: the file must exist before it is attached, and the search path must point
    // to "b" before CREATE TABLE, so that bench lands in the file that later connections attach.
    for (std::string sql : {fmt::format("CREATE DATABASE \"{}\"", file),
                            fmt::format("ATTACH DATABASE \"{}\" AS \"b\"", file),
                            std::string("SET search_path TO \"b\", public"),
                            "CREATE TABLE bench AS " + table_sql(rows)}) {
      if (auto ok = c.simple_query(sql); !ok) {
        std::fprintf(stderr, "%s: %s\n", sql.c_str(), ok.error().display().c_str());
        return 1;
      }
    }
  }
  std::vector<Run> dec, fr, big;
  for (int i = 0; i < repeats; ++i) dec.push_back(decoded(engine.port(), file));
  report("(2) wire, blocking client decoded", dec);
  for (int i = 0; i < repeats; ++i)
    fr.push_back(framing(engine.port(), file, "SELECT * FROM bench"));
  report("(2) wire, framing only", fr);
  // No file is passed here, as range() needs no table, so the pass measures rows generated by the
  // engine and framed on the wire.
  for (int i = 0; i < repeats; ++i)
    big.push_back(framing(engine.port(), "", "SELECT * FROM range(100000000)"));
  report("(2) wire, range(100M) framing only", big);
  for (bool from_text : {false, true}) {
    std::vector<Run> wide;
    for (int i = 0; i < repeats; ++i)
      wide.push_back(framing(engine.port(), "", wide_sql(wide_rows, from_text)));
    report(from_text ? "(2) mixed, NUMERIC from text" : "(2) mixed, NUMERIC computed", wide);
  }
  side_by_side(rows, repeats);
  short_statement(repeats);
  // Covers this process alone, including the in-process copies of the table built in (1) and (3),
  // so it is not the memory use of the wire readers by themselves.
  std::fprintf(stderr, "peak RSS of this process %ld KiB\n", peak_rss_kib());
  return 0;
}
