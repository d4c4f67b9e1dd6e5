// A short statement's round trip through the engine stand-in: `SELECT 1` as
// the system's client sends it (Parse, Bind, Describe, Execute, Sync in one
// write) and as a simple query, each statement timed alone; p50 and p99 in
// microseconds and the stand-in's own CPU per statement (all its threads).
//
// With ORVAND_BASELINE_PATH set to another build of the stand-in, both run
// side by side, rounds interleaved (the order alternating, both engines
// started afresh each round), and the ratios of
// ORVAND_PATH's figures to the baseline's are printed. With
// BENCH_POSTGRES=1 a throw-away PostgreSQL 15 joins the rounds the same way
// (a new connection, so a new backend process, each round; its CPU is that
// backend's), and the ratios to it are printed too: what a short statement
// costs each engine on its own, before any server in front of it.
// BENCH_PAUSE_MS=n sleeps that long before each side's turn in a round, as
// the tool benchmark's interleaving leaves every session idle between its
// blocks of calls (on this kind of virtual machine the calls after an idle
// spell cost more CPU than calls back to back).
//
//   ORVAND_PATH=... [ORVAND_BASELINE_PATH=...] [BENCH_POSTGRES=1] [BENCH_PAUSE_MS=n]
//   orvand_short_statement_bench [statements] [rounds]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "process_cpu.hpp"
#include "support/orvand_process.hpp"
#include "support/raw_client.hpp"
#include "test_postgres.hpp"

namespace {

using bench::process_cpu_seconds;

using Clock = std::chrono::steady_clock;

struct Side {
  explicit Side(std::string side_name, std::int16_t format = 2)
      : name(std::move(side_name)), result_format(format) {}
  std::string name;
  std::unique_ptr<orvand::testing::OrvandProcess> engine;  // none for PostgreSQL
  std::unique_ptr<orvand::testing::RawClient> client;
  long pid = 0;  // the process whose CPU is counted
  // The stand-in's own binary format, PostgreSQL's binary format.
  std::int16_t result_format = 2;
  std::vector<double> extended_us, simple_us;
  double extended_cpu = 0, simple_cpu = 0;
  long extended_n = 0, simple_n = 0;
};

// The backend's process id, from BackendKeyData.
long backend_pid(const std::vector<orvand::testing::Message>& startup) {
  for (const auto& m : startup) {
    if (m.tag == 'K' && m.body.size() >= 4)
      return static_cast<long>(orvand::testing::get32(m.body, 0));
  }
  return 0;
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void run_round(Side& s, int statements, int pause_ms) {
  if (pause_ms > 0) ::usleep(static_cast<useconds_t>(pause_ms) * 1000);
  auto& c = *s.client;
  const long pid = s.pid;
  // Times `statements` round trips of `send` then the wait for ReadyForQuery.
  auto timed = [&](auto send, std::vector<double>& us, double& cpu, long& n) {
    const double cpu0 = process_cpu_seconds(pid);
    for (int i = 0; i < statements; ++i) {
      const auto t0 = Clock::now();
      send();
      c.read_until_ready();
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    cpu += process_cpu_seconds(pid) - cpu0;
    n += statements;
  };
  timed([&] { c.extended("SELECT 1", {s.result_format}); }, s.extended_us, s.extended_cpu,
        s.extended_n);
  timed([&] { c.query("SELECT 1"); }, s.simple_us, s.simple_cpu, s.simple_n);
}

struct Figures {
  double p50, p99, cpu;
};

Figures figures(const std::vector<double>& us, double cpu, long n) {
  return {quantile(us, 0.5), quantile(us, 0.99), cpu * 1e6 / static_cast<double>(n)};
}

}  // namespace

int main(int argc, char** argv) {
  const int statements = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  {
    std::ifstream load("/proc/loadavg");
    std::string line;
    std::getline(load, line);
    std::fprintf(stderr, "load average %s; %d statements a round, %d rounds\n", line.c_str(),
                 statements, rounds);
  }
  const char* pause = std::getenv("BENCH_PAUSE_MS");
  const int pause_ms = pause ? std::atoi(pause) : 0;
  const char* current = std::getenv("ORVAND_PATH");
  const char* baseline = std::getenv("ORVAND_BASELINE_PATH");
  if (!current) {
    std::fprintf(stderr, "ORVAND_PATH is not set\n");
    return 1;
  }
  std::vector<Side> sides;
  sides.push_back(Side("current"));
  if (baseline && *baseline) sides.push_back(Side("baseline"));
  std::unique_ptr<orvandb::test::TestPostgres> postgres;
  if (const char* pg = std::getenv("BENCH_POSTGRES"); pg && std::string(pg) == "1") {
    auto started = orvandb::test::TestPostgres::start();
    if (!started) {
      std::fprintf(stderr, "PostgreSQL: %s\n", started.error().c_str());
      return 1;
    }
    postgres = std::move(*started);
    sides.push_back(Side("postgres", 1));
  }
  // Each round starts both engines afresh: a process keeps the core it was
  // placed on, and on a shared machine one core can be much busier than
  // another for a whole run.
  auto start = [&](Side& s) {
    s.client.reset();
    s.engine.reset();
    if (s.name == "postgres") {
      using orvandb::test::AuthMethod;
      s.client = std::make_unique<orvand::testing::RawClient>(postgres->port());
      s.pid = backend_pid(
          s.client->startup({{"user", orvandb::test::TestPostgres::user(AuthMethod::Trust)},
                             {"database", "postgres"}}));
    } else {
      ::setenv("ORVAND_PATH", s.name == "current" ? current : baseline, 1);
      s.engine = std::make_unique<orvand::testing::OrvandProcess>();
      s.client = std::make_unique<orvand::testing::RawClient>(s.engine->port());
      s.client->startup();
      s.pid = s.engine->pid();
    }
    // Warm up: the first statements pay for first touches and caches.
    for (int i = 0; i < 200; ++i) {
      s.client->extended("SELECT 1", {s.result_format});
      s.client->read_until_ready();
    }
  };
  for (int r = 0; r < rounds; ++r) {
    for (auto& s : sides) start(s);
    if (r % 2 == 0) {
      for (auto& s : sides) run_round(s, statements, pause_ms);
    } else {
      for (auto it = sides.rbegin(); it != sides.rend(); ++it) run_round(*it, statements, pause_ms);
    }
  }
  std::vector<Figures> ext, simple;
  for (auto& s : sides) {
    ext.push_back(figures(s.extended_us, s.extended_cpu, s.extended_n));
    simple.push_back(figures(s.simple_us, s.simple_cpu, s.simple_n));
    std::fprintf(stderr,
                 "%-8s extended SELECT 1 p50 %6.1f us p99 %6.1f us, engine CPU %6.1f us a "
                 "statement\n",
                 s.name.c_str(), ext.back().p50, ext.back().p99, ext.back().cpu);
    std::fprintf(stderr,
                 "%-8s simple   SELECT 1 p50 %6.1f us p99 %6.1f us, engine CPU %6.1f us a "
                 "statement\n",
                 s.name.c_str(), simple.back().p50, simple.back().p99, simple.back().cpu);
  }
  for (std::size_t i = 1; i < sides.size(); ++i) {
    const char* other = sides[i].name.c_str();
    std::fprintf(stderr, "ratio current / %s: extended p50 %.2fx, CPU %.2fx\n", other,
                 ext[0].p50 / ext[i].p50, ext[0].cpu / ext[i].cpu);
    std::fprintf(stderr, "ratio current / %s: simple   p50 %.2fx, CPU %.2fx\n", other,
                 simple[0].p50 / simple[i].p50, simple[0].cpu / simple[i].cpu);
  }
  {
    std::ifstream load("/proc/loadavg");
    std::string line;
    std::getline(load, line);
    std::fprintf(stderr, "load average at the end %s\n", line.c_str());
  }
  return 0;
}
