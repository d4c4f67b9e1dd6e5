// Heavy statements through the engine stand-in beside in-process DuckDB on a
// database file with its default threads: a flights-like table (made here
// through DuckDB, written once as Parquet and as CSV) loaded from each file,
// then GROUP BY, rank() over a window per month, COUNT(DISTINCT), a filter
// returning 10,000 rows, a join with a small dimension table, and an export
// to Parquet. Every case runs on every side in turn, the order alternating
// round by round; the p50 of each side, its CPU over wall time (how many
// cores it kept busy) and the ratio to in-process DuckDB are printed.
//
// The stand-in is driven through its wire protocol with the raw client of
// its tests, Parse/Bind/Describe/Execute/Sync as the system sends them, into
// a database file of its own (CREATE DATABASE, ATTACH, search_path), with the
// statements the system's tools send. With ORVAND_BASELINE_PATH another
// build of the stand-in runs beside it in the same rounds.
//
//   ORVAND_PATH=... [ORVAND_BASELINE_PATH=...] [BENCH_ROWS=3000000]
//   [BENCH_DIR=dir] [BENCH_ROUNDS=3] orvand_heavy_statement_bench
//
// BENCH_DIR keeps the generated files for the next run (named by their row
// count); without it they go to a temporary folder removed at the end.

#include <duckdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_figures.hpp"
#include "process_cpu.hpp"
#include "support/orvand_process.hpp"
#include "support/raw_client.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using bench::die;
using bench::load_average;
using bench::median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double self_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string literal(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  return out + "'";
}

// The flights-like table: a date over four years, twelve carriers, 300
// airports, delays, distances; every column a function of the row number.
std::string flights_select(long rows) {
  return "SELECT i AS id, DATE '2021-01-01' + CAST(i % 1461 AS INTEGER) AS flight_date, "
         "['AA','DL','UA','WN','B6','AS','NK','F9','HA','G4','OO','YX'][1 + CAST(hash(i) % 12 AS "
         "INTEGER)] AS carrier, CAST(hash(i, 1) % 7000 AS INTEGER) AS flight_number, "
         "'A' || lpad(CAST(hash(i, 2) % 300 AS VARCHAR), 3, '0') AS origin, "
         "'A' || lpad(CAST(hash(i, 3) % 300 AS VARCHAR), 3, '0') AS dest, "
         "CAST(hash(i, 4) % 2400 AS INTEGER) AS dep_time, "
         "CAST(hash(i, 5) % 1800 AS DOUBLE) / 10 - 30 AS dep_delay, "
         "CAST(hash(i, 6) % 1900 AS DOUBLE) / 10 - 40 AS arr_delay, "
         "CAST(100 + hash(i, 7) % 4900 AS INTEGER) AS distance, "
         "hash(i, 8) % 50 = 0 AS cancelled FROM range(" +
         std::to_string(rows) + ") t(i)";
}

constexpr const char* kCsvColumns =
    "(id BIGINT, flight_date DATE, carrier VARCHAR, flight_number INTEGER, origin VARCHAR, "
    "dest VARCHAR, dep_time INTEGER, dep_delay DOUBLE, arr_delay DOUBLE, distance INTEGER, "
    "cancelled BOOLEAN)";

constexpr const char* kAirports =
    "CREATE TABLE airports AS SELECT 'A' || lpad(CAST(i AS VARCHAR), 3, '0') AS code, "
    "'Airport ' || CAST(i AS VARCHAR) AS name, 'S' || CAST(i % 50 AS VARCHAR) AS state "
    "FROM range(300) t(i)";

void run_in_process(duckdb_connection c, const std::string& sql) {
  duckdb_result r;
  if (duckdb_query(c, sql.c_str(), &r) != DuckDBSuccess) {
    std::string e = duckdb_result_error(&r);
    duckdb_destroy_result(&r);
    die(sql + ": " + e);
  }
  // Every chunk of the answer is taken, as a client would.
  while (duckdb_data_chunk chunk = duckdb_fetch_chunk(r)) duckdb_destroy_data_chunk(&chunk);
  duckdb_destroy_result(&r);
}

// Writes the Parquet and CSV files once (beside, then renamed into place).
void make_files(long rows, const fs::path& parquet, const fs::path& csv) {
  if (fs::exists(parquet) && fs::exists(csv)) return;
  std::fprintf(stderr, "writing %ld rows to %s and %s\n", rows, parquet.c_str(), csv.c_str());
  duckdb_database db;
  duckdb_connection c;
  if (duckdb_open(nullptr, &db) != DuckDBSuccess || duckdb_connect(db, &c) != DuckDBSuccess)
    die("cannot open DuckDB");
  run_in_process(c, "CREATE TABLE flights AS " + flights_select(rows));
  const std::string parquet_part = parquet.string() + ".part";
  const std::string csv_part = csv.string() + ".part";
  run_in_process(c, "COPY flights TO " + literal(parquet_part) + " (FORMAT parquet)");
  run_in_process(c, "COPY flights TO " + literal(csv_part) + " (FORMAT csv, HEADER)");
  duckdb_disconnect(&c);
  duckdb_close(&db);
  fs::rename(parquet_part, parquet);
  fs::rename(csv_part, csv);
}

// One subject: how it runs a statement, and the CPU it has used so far.
struct Side {
  explicit Side(std::string side_name) : name(std::move(side_name)) {}
  std::string name;
  std::function<void(const std::string&)> run;
  std::function<double()> cpu;
  std::unique_ptr<orvand::testing::OrvandProcess> engine;
  std::unique_ptr<orvand::testing::RawClient> client;
  duckdb_database db = nullptr;
  duckdb_connection conn = nullptr;
  fs::path out;  // its export's file
  // Per case: wall seconds and CPU seconds of every round.
  std::vector<std::vector<double>> wall, cpu_used;
};

// The statements one side runs for a case, some untimed before it.
struct Statements {
  std::vector<std::string> before;
  std::string timed;
};

struct Case {
  std::string name;
  std::function<Statements(const Side&)> statements;
};

void stand_in_run(orvand::testing::RawClient& c, const std::string& sql) {
  c.extended(sql, {2});
  const auto answer = c.read_until_ready();
  for (const auto& m : answer) {
    if (m.tag == 'E') die(sql + ": " + orvand::testing::error_field(m.body, 'M'));
  }
  // An engine that went away (its memory ran out, say) ends the run.
  if (answer.empty() || answer.back().tag != 'Z') die(sql + ": the connection was closed");
}

void open_stand_in(Side& s, const char* path, const fs::path& dir) {
  ::setenv("ORVAND_PATH", path, 1);
  s.engine = std::make_unique<orvand::testing::OrvandProcess>();
  s.client = std::make_unique<orvand::testing::RawClient>(s.engine->port());
  s.client->startup();
  // A build before the change may take longer than the test client's
  // receive timeout over a large load.
  timeval patience{600, 0};
  ::setsockopt(s.client->fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  const std::string file = (dir / (s.name + ".orvan")).string();
  std::error_code ec;
  fs::remove(file, ec);
  for (const std::string& sql :
       {"CREATE DATABASE \"" + file + "\"", "ATTACH DATABASE \"" + file + "\" AS \"b\"",
        std::string("SET search_path TO \"b\", public")}) {
    s.client->query(sql);
    for (const auto& m : s.client->read_until_ready()) {
      if (m.tag == 'E') die(sql + ": " + orvand::testing::error_field(m.body, 'M'));
    }
  }
  auto* client = s.client.get();
  s.run = [client](const std::string& sql) { stand_in_run(*client, sql); };
  const long pid = s.engine->pid();
  s.cpu = [pid] { return bench::process_cpu_seconds(pid); };
}

void open_in_process(Side& s, const fs::path& dir) {
  const std::string file = (dir / "duckdb.db").string();
  std::error_code ec;
  fs::remove(file, ec);
  fs::remove(file + ".wal", ec);
  if (duckdb_open(file.c_str(), &s.db) != DuckDBSuccess ||
      duckdb_connect(s.db, &s.conn) != DuckDBSuccess)
    die("cannot open " + file);
  auto* conn = s.conn;
  s.run = [conn](const std::string& sql) { run_in_process(conn, sql); };
  s.cpu = self_cpu_seconds;
}

// The timed statements, each a case of its own; `rows` sets the filter's
// step so that it keeps 10,000 rows.
std::vector<Case> heavy_cases(long rows, const fs::path& parquet, const fs::path& csv) {
  const long step = std::max(1L, rows / 10'000);
  return {
      {"load Parquet",
       [parquet](const Side& s) -> Statements {
         // The load tool's statement on the stand-in, DuckDB's reader in process.
         const std::string from =
             s.name == "duckdb"
                 ? "read_parquet(" + literal(parquet.string()) + ")"
                 : "external(" + literal(parquet.string()) + ", FORMAT => 'parquet')";
         return {{"DROP TABLE IF EXISTS flights"}, "CREATE TABLE flights AS SELECT * FROM " + from};
       }},
      {"load CSV",
       [csv](const Side&) -> Statements {
         return {{"DROP TABLE IF EXISTS flights_csv",
                  std::string("CREATE TABLE flights_csv ") + kCsvColumns},
                 "COPY flights_csv FROM " + literal(csv.string()) +
                     " WITH (FORMAT csv, NULL '', DELIMITER ',', HEADER)"};
       }},
      {"GROUP BY",
       [](const Side&) -> Statements {
         return {{},
                 "SELECT carrier, origin, count(*) AS n, avg(dep_delay) AS delay, sum(distance) AS "
                 "miles FROM flights GROUP BY carrier, origin ORDER BY carrier, origin"};
       }},
      {"rank() per month",
       [](const Side&) -> Statements {
         return {
             {},
             "SELECT m, id, dep_delay, r FROM (SELECT date_trunc('month', flight_date) AS m, id, "
             "dep_delay, rank() OVER (PARTITION BY date_trunc('month', flight_date) ORDER BY "
             "dep_delay DESC, id) AS r FROM flights) s WHERE r <= 3 ORDER BY m, r"};
       }},
      {"COUNT(DISTINCT)",
       [](const Side&) -> Statements {
         return {{},
                 "SELECT origin, count(DISTINCT dest) AS dests, count(DISTINCT flight_number) AS "
                 "numbers FROM flights GROUP BY origin ORDER BY origin"};
       }},
      {"filter, 10,000 rows",
       [step](const Side&) -> Statements {
         return {{}, "SELECT * FROM flights WHERE id % " + std::to_string(step) + " = 0"};
       }},
      {"join with 300 airports",
       [](const Side&) -> Statements {
         return {{},
                 "SELECT a.state, count(*) AS n, avg(f.arr_delay) AS delay FROM flights f JOIN "
                 "airports a ON f.dest = a.code GROUP BY a.state ORDER BY a.state"};
       }},
      {"export to Parquet",
       [](const Side& s) -> Statements {
         const std::string to = literal(s.out.string());
         if (s.name == "duckdb")
           return {{}, "COPY (SELECT * FROM flights) TO " + to + " (FORMAT parquet)"};
         return {{}, "COPY (SELECT * FROM flights) TO " + to + " WITH (format => 'parquet')"};
       }},
  };
}

// Each round times every case on every side, the sides' order reversed on
// odd rounds.
void time_rounds(std::vector<Side>& sides, const std::vector<Case>& cases,
                 const std::vector<bool>& timed, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < cases.size(); ++k) {
      if (!timed[k]) continue;
      for (std::size_t i = 0; i < sides.size(); ++i) {
        Side& s = sides[r % 2 == 0 ? i : sides.size() - 1 - i];
        const Statements st = cases[k].statements(s);
        for (const auto& sql : st.before) s.run(sql);
        std::error_code ec;
        fs::remove(s.out, ec);
        const double cpu0 = s.cpu();
        const auto t0 = Clock::now();
        s.run(st.timed);
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        s.wall[k].push_back(wall);
        s.cpu_used[k].push_back(s.cpu() - cpu0);
      }
    }
    std::fprintf(stderr, "round %d done, load average %s\n", r + 1, load_average().c_str());
  }
}

// The medians as a Markdown table, each side against DuckDB in process.
void print_table(const std::vector<Side>& sides, const std::vector<Case>& cases,
                 const std::vector<bool>& timed, long rows, int rounds) {
  std::printf("\n%ld rows, %d rounds; load average at the end %s\n", rows, rounds,
              load_average().c_str());
  std::printf("| case | DuckDB p50 ms (cores) |");
  for (std::size_t i = 1; i < sides.size(); ++i)
    std::printf(" %s p50 ms (cores) | ratio |", sides[i].name.c_str());
  std::printf("\n|---|---|");
  for (std::size_t i = 1; i < sides.size(); ++i) std::printf("---|---|");
  std::printf("\n");
  for (std::size_t k = 0; k < cases.size(); ++k) {
    if (!timed[k]) continue;
    const double base = median(sides[0].wall[k]);
    std::printf("| %s |", cases[k].name.c_str());
    for (std::size_t i = 0; i < sides.size(); ++i) {
      const double wall = median(sides[i].wall[k]);
      double cpu = 0, total_wall = 0;
      for (std::size_t j = 0; j < sides[i].wall[k].size(); ++j) {
        cpu += sides[i].cpu_used[k][j];
        total_wall += sides[i].wall[k][j];
      }
      std::printf(" %.0f (%.1f) |", wall * 1000, total_wall > 0 ? cpu / total_wall : 0.0);
      if (i > 0) std::printf(" %.2fx |", wall / base);
    }
    std::printf("\n");
  }
}

}  // namespace

int main() {
  const char* rows_env = std::getenv("BENCH_ROWS");
  const long rows = rows_env ? std::atol(rows_env) : 3'000'000;
  const char* rounds_env = std::getenv("BENCH_ROUNDS");
  const int rounds = rounds_env ? std::atoi(rounds_env) : 3;
  const char* current = std::getenv("ORVAND_PATH");
  const char* baseline = std::getenv("ORVAND_BASELINE_PATH");
  if (!current || !*current) die("ORVAND_PATH is not set");
  if (rows < 1 || rounds < 1) die("BENCH_ROWS and BENCH_ROUNDS must be positive");
  std::fprintf(stderr, "load average %s; %ld rows, %d rounds\n", load_average().c_str(), rows,
               rounds);

  std::optional<test_support::TempDir> own_dir;
  fs::path dir;
  if (const char* d = std::getenv("BENCH_DIR"); d && *d) {
    dir = d;
    fs::create_directories(dir);
  } else {
    own_dir.emplace("orvand-heavy");
    dir = own_dir->path();
  }
  const fs::path parquet = dir / ("flights_" + std::to_string(rows) + ".parquet");
  const fs::path csv = dir / ("flights_" + std::to_string(rows) + ".csv");
  make_files(rows, parquet, csv);
  // The engines' own files go to a folder of this run.
  test_support::TempDir work("orvand-heavy-run");

  std::vector<Side> sides;
  sides.emplace_back("duckdb");
  sides.emplace_back("stand-in");
  if (baseline && *baseline) sides.emplace_back("baseline");
  for (auto& s : sides) {
    if (s.name == "duckdb") {
      open_in_process(s, work.path());
    } else {
      open_stand_in(s, s.name == "stand-in" ? current : baseline, work.path());
    }
    s.out = work.path() / (s.name + "-export.parquet");
    s.run(kAirports);
  }

  const std::vector<Case> cases = heavy_cases(rows, parquet, csv);
  // BENCH_CASES (names separated by commas) times only those cases; the
  // Parquet load still runs once untimed when it is left out, as every
  // other case reads its table.
  std::vector<bool> timed(cases.size(), true);
  if (const char* only = std::getenv("BENCH_CASES"); only && *only) {
    const std::string list = std::string(",") + only + ",";
    for (std::size_t k = 0; k < cases.size(); ++k)
      timed[k] = list.find("," + cases[k].name + ",") != std::string::npos;
    if (!timed[0]) {
      for (auto& s : sides) {
        const Statements st = cases[0].statements(s);
        for (const auto& sql : st.before) s.run(sql);
        s.run(st.timed);
      }
    }
  }
  for (auto& s : sides) {
    s.wall.resize(cases.size());
    s.cpu_used.resize(cases.size());
  }

  time_rounds(sides, cases, timed, rounds);

  print_table(sides, cases, timed, rows, rounds);
  for (auto& s : sides) {
    s.client.reset();
    s.engine.reset();
    if (s.conn) duckdb_disconnect(&s.conn);
    if (s.db) duckdb_close(&s.db);
  }
  return 0;
}
