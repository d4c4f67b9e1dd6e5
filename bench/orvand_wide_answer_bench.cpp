// The engine stand-in alone answering the 10,000-row, 16-column table of
// export_wide_answer_bench.mjs (integers, doubles, texts, a date, a
// timestamp, a timestamp with time zone, a decimal, NULLs) beside in-process
// DuckDB streaming the same statement on a database file with its default
// threads. The stand-in is driven through its wire protocol as the system's
// client library asks: Parse/Bind/Describe/Execute/Sync, every column in the
// engine's binary format, no row limit. Each call is timed from the send to
// its first bytes and to its ReadyForQuery, the reply read in large pieces
// (the client's own decoding is no part of it). With ORVAND_BASELINE_PATH a
// second build answers in the same rounds, the order of the sides
// alternating, and every reply is compared byte for byte with the first.
//
//   ORVAND_PATH=... [ORVAND_BASELINE_PATH=...] [BENCH_ROUNDS=5] [BENCH_CALLS=20]
//   orvand_wide_answer_bench

#include <duckdb.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_figures.hpp"
#include "support/orvand_process.hpp"
#include "support/raw_client.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using bench::die;
using bench::load_average;
using bench::median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The same table as export_wide_answer_bench.mjs.
const std::string kTable =
    "CREATE TABLE answer AS SELECT i AS id, DATE '2021-01-01' + CAST(i % 1461 AS INTEGER) AS "
    "flight_date, ['AA','DL','UA','WN','B6','AS','NK','F9','HA','G4','OO','YX'][1 + "
    "CAST(hash(i) % 12 AS INTEGER)] AS carrier, CAST(hash(i, 1) % 7000 AS INTEGER) AS "
    "flight_number, 'A' || lpad(CAST(hash(i, 2) % 300 AS VARCHAR), 3, '0') AS origin, "
    "'A' || lpad(CAST(hash(i, 3) % 300 AS VARCHAR), 3, '0') AS dest, "
    "CAST(hash(i, 4) % 2400 AS INTEGER) AS dep_time, "
    "CAST(hash(i, 5) % 1800 AS DOUBLE) / 10 - 30 AS dep_delay, "
    "CAST(hash(i, 6) % 1900 AS DOUBLE) / 10 - 40 AS arr_delay, "
    "CAST(100 + hash(i, 7) % 4900 AS INTEGER) AS distance, hash(i, 8) % 50 = 0 AS cancelled, "
    "TIMESTAMP '2021-01-01' + to_seconds(CAST(hash(i, 9) % 126230400 AS BIGINT)) + "
    "to_microseconds(CAST(CASE WHEN i % 4 = 0 THEN hash(i, 10) % 1000000 ELSE 0 END AS BIGINT)) "
    "AS dep_at, CAST(TIMESTAMP '2021-01-01' + to_seconds(CAST(hash(i, 11) % 126230400 AS "
    "BIGINT)) AS TIMESTAMPTZ) AS arr_at, CAST(CAST(hash(i, 12) % 100000 AS DECIMAL(12,0)) / 100 "
    "AS DECIMAL(10,2)) AS fare, 'N' || CAST(10000 + hash(i, 13) % 90000 AS VARCHAR) AS tail, "
    "CASE WHEN i % 7 = 0 THEN 'late, \"weather\"' WHEN i % 7 = 1 THEN NULL ELSE 'on time' END "
    "AS note FROM range(10000) t(i)";
const std::string kAnswer = "SELECT * FROM answer";

struct Side {
  explicit Side(std::string side_name) : name(std::move(side_name)) {}
  std::string name;
  std::unique_ptr<orvand::testing::OrvandProcess> engine;
  std::unique_ptr<orvand::testing::RawClient> client;
  duckdb_database db = nullptr;
  duckdb_connection conn = nullptr;
  // Both vectors gain one entry per call over all rounds, so 5 rounds of 20 calls leave 100
  // samples for each median.
  std::vector<double> first_ms, last_ms;
  std::string reply;  // the last call's bytes
};

// Reading through to the ready message leaves nothing of this reply in the socket, so the next
// statement's reply starts clean. A server error ends the benchmark with the statement and the
// error's message text.
void run_simple(orvand::testing::RawClient& c, const std::string& sql) {
  c.query(sql);
  for (const auto& m : c.read_until_ready()) {
    if (m.tag == 'E') die(sql + ": " + orvand::testing::error_field(m.body, 'M'));
  }
}

// The variable is overwritten before the engine object is made, so each build starts under its own
// path. The side's name is part of the database file's name, which keeps two builds apart in the
// shared directory.
void open_stand_in(Side& s, const char* path, const fs::path& dir) {
  ::setenv("ORVAND_PATH", path, 1);
  s.engine = std::make_unique<orvand::testing::OrvandProcess>();
  s.client = std::make_unique<orvand::testing::RawClient>(s.engine->port());
  s.client->startup();
  const std::string file = (dir / (s.name + ".orvan")).string();
  // The order matters: the file is created before it is attached, and the alias exists before the
  // search path names it. The path comes before kTable because both the table's creation and
  // kAnswer use the bare name "answer".
  for (const std::string& sql :
       {"CREATE DATABASE \"" + file + "\"", "ATTACH DATABASE \"" + file + "\" AS \"b\"",
        std::string("SET search_path TO \"b\", public"), kTable}) {
    run_simple(*s.client, sql);
  }
}

// One call: the reply's bytes up to its ReadyForQuery, read as they come.
void stand_in_call(Side& s) {
  static constexpr char kReady[] = {'Z', 0, 0, 0, 5, 'I'};
  s.reply.clear();
  const auto t0 = Clock::now();
  s.client->extended(kAnswer, {2});
  std::optional<Clock::time_point> first;
  std::vector<char> piece(1 << 20);
  while (true) {
    // One recv returns whatever has arrived, so a message can be split between two pieces. That is
    // why the end is looked for in the collected reply and not in the piece. Zero means the peer
    // closed and a negative value an error, and both end the run.
    const ssize_t n = ::recv(s.client->fd(), piece.data(), piece.size(), 0);
    if (n <= 0) die(s.name + ": the connection was closed");
    // The time is taken before the piece is copied, so the copy does not count towards the first
    // bytes.
    if (!first) first = Clock::now();
    s.reply.append(piece.data(), static_cast<std::size_t>(n));
    // The size test keeps the subtraction from wrapping on a reply shorter than six bytes. The
    // lengths are passed explicitly because kReady holds zero bytes, at which a C string
    // comparison would stop.
    if (s.reply.size() >= sizeof kReady &&
        s.reply.compare(s.reply.size() - sizeof kReady, sizeof kReady, kReady, sizeof kReady) == 0)
      break;
  }
  const auto t1 = Clock::now();
  s.first_ms.push_back(std::chrono::duration<double, std::milli>(*first - t0).count());
  s.last_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
}

void in_process_call(Side& s) {
  const auto t0 = Clock::now();
  duckdb_prepared_statement st = nullptr;
  if (duckdb_prepare(s.conn, kAnswer.c_str(), &st) != DuckDBSuccess) die("prepare failed");
  duckdb_pending_result pending = nullptr;
  if (duckdb_pending_prepared_streaming(st, &pending) != DuckDBSuccess) die("pending failed");
  duckdb_result r;
  if (duckdb_execute_pending(pending, &r) != DuckDBSuccess) die("execute failed");
  std::optional<Clock::time_point> first;
  // A null chunk ends the loop; each one fetched belongs to the caller and must be destroyed
  // before the next replaces it.
  while (duckdb_data_chunk chunk = duckdb_fetch_chunk(r)) {
    if (!first) first = Clock::now();
    duckdb_destroy_data_chunk(&chunk);
  }
  const auto t1 = Clock::now();
  duckdb_destroy_result(&r);
  duckdb_destroy_pending(&pending);
  duckdb_destroy_prepare(&st);
  // A result without chunks has no first time, so the end time stands in for it.
  s.first_ms.push_back(std::chrono::duration<double, std::milli>(first.value_or(t1) - t0).count());
  s.last_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
}

}  // namespace

int main() {
  const char* rounds_env = std::getenv("BENCH_ROUNDS");
  const int rounds = rounds_env ? std::atoi(rounds_env) : 5;
  const char* calls_env = std::getenv("BENCH_CALLS");
  const int calls = calls_env ? std::atoi(calls_env) : 20;
  const char* current = std::getenv("ORVAND_PATH");
  const char* baseline = std::getenv("ORVAND_BASELINE_PATH");
  if (!current || !*current) die("ORVAND_PATH is not set");
  // atoi gives 0 for text that is not a number, so this rejects such settings too. It also
  // guarantees at least one sample per side, which the medians and the reply size printed below
  // depend on.
  if (rounds < 1 || calls < 1) die("BENCH_ROUNDS and BENCH_CALLS must be positive");
  const std::string load_at_start = load_average();
  std::fprintf(stderr, "load average %s; %d rounds of %d calls\n", load_at_start.c_str(), rounds,
               calls);

  // Declared before the sides and so destroyed after them: the engines are gone before the
  // directory that holds their files.
  test_support::TempDir work("orvand-wide-answer");
  std::vector<Side> sides;
  // The positions are used later: index 0 is the divisor of every ratio, 1 is the build under test
  // and 2, when present, the baseline.
  sides.emplace_back("duckdb");
  sides.emplace_back("stand-in");
  if (baseline && *baseline) sides.emplace_back("baseline");
  for (auto& s : sides) {
    if (s.name != "duckdb") {
      open_stand_in(s, s.name == "stand-in" ? current : baseline, work.path());
      continue;
    }
    const std::string file = (work.path() / "duckdb.db").string();
    if (duckdb_open(file.c_str(), &s.db) != DuckDBSuccess ||
        duckdb_connect(s.db, &s.conn) != DuckDBSuccess)
      die("cannot open " + file);
    duckdb_result r;
    if (duckdb_query(s.conn, kTable.c_str(), &r) != DuckDBSuccess) die("cannot make the table");
    duckdb_destroy_result(&r);
  }

  // This points into an element of sides, which is sound only because the vector no longer grows
  // once the calls begin.
  const std::string* first_reply = nullptr;
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < sides.size(); ++i) {
      // With three sides, round 0 visits 0, 1, 2 and round 1 visits 2, 1, 0, so no side always
      // runs first.
      Side& s = sides[r % 2 == 0 ? i : sides.size() - 1 - i];
      for (int k = 0; k < calls; ++k) {
        if (s.conn) {
          in_process_call(s);
          continue;
        }
        stand_in_call(s);
        if (!first_reply) first_reply = &s.reply;
        if (s.reply != *first_reply) die(s.name + ": the reply differs from the other build's");
      }
    }
  }

  std::printf("\n10,000-row answer, %d rounds of %d calls (p50); load average at the start %s",
              rounds, calls, load_at_start.c_str());
  std::printf(", at the end %s\n", load_average().c_str());
  std::printf("reply %zu bytes, the same from every build\n\n", first_reply->size());
  std::printf("| side | first bytes ms | last row ms | ÷ DuckDB |\n|---|---:|---:|---:|\n");
  // Ratios use the median time to the last row: 12 ms against DuckDB's 8 ms prints as 1.50x.
  const double duck = median(sides[0].last_ms);
  for (const auto& s : sides) {
    std::printf("| %s | %.2f | %.2f | %.2fx |\n", s.name.c_str(), median(s.first_ms),
                median(s.last_ms), median(s.last_ms) / duck);
  }
  if (sides.size() == 3) {
    // A figure below 1 means the build under test finished sooner than the baseline.
    std::printf("\nthis build ÷ baseline: last row %.2fx\n",
                median(sides[1].last_ms) / median(sides[2].last_ms));
  }
  for (auto& s : sides) {
    if (s.conn) duckdb_disconnect(&s.conn);
    if (s.db) duckdb_close(&s.db);
  }
  return 0;
}
