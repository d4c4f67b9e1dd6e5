// A short statement's round trip through the engine stand-in: `SELECT 1` as
// the system's client sends it (Parse, Bind, Describe, Execute, Sync in one
// write) and as a simple query, each statement timed alone; p50 and p99 in
// microseconds and the stand-in's own CPU per statement (all its threads).
//
// With ORVAND_BASELINE_PATH set to another build of the stand-in, both run
// side by side, rounds interleaved (the order alternating, both engines
// started afresh each round), and the ratios of
// ORVAND_PATH's figures to the baseline's are printed.
//
//   ORVAND_PATH=... [ORVAND_BASELINE_PATH=...] orvand_short_statement_bench [statements] [rounds]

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

namespace {

using bench::process_cpu_seconds;

using Clock = std::chrono::steady_clock;

struct Side {
  std::string name;
  std::unique_ptr<orvand::testing::OrvandProcess> engine;
  std::unique_ptr<orvand::testing::RawClient> client;
  std::vector<double> extended_us, simple_us;
  double extended_cpu = 0, simple_cpu = 0;
  long extended_n = 0, simple_n = 0;
};

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void run_round(Side& s, int statements) {
  auto& c = *s.client;
  const long pid = s.engine->pid();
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
  timed([&] { c.extended("SELECT 1"); }, s.extended_us, s.extended_cpu, s.extended_n);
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
  const char* current = std::getenv("ORVAND_PATH");
  const char* baseline = std::getenv("ORVAND_BASELINE_PATH");
  if (!current) {
    std::fprintf(stderr, "ORVAND_PATH is not set\n");
    return 1;
  }
  std::vector<Side> sides;
  sides.push_back(Side{"current", {}, {}, {}, {}, 0, 0, 0, 0});
  if (baseline && *baseline) sides.push_back(Side{"baseline", {}, {}, {}, {}, 0, 0, 0, 0});
  // Each round starts both engines afresh: a process keeps the core it was
  // placed on, and on a shared machine one core can be much busier than
  // another for a whole run.
  auto start = [&](Side& s) {
    s.client.reset();
    s.engine.reset();
    ::setenv("ORVAND_PATH", s.name == "current" ? current : baseline, 1);
    s.engine = std::make_unique<orvand::testing::OrvandProcess>();
    s.client = std::make_unique<orvand::testing::RawClient>(s.engine->port());
    s.client->startup();
    // Warm up: the first statements pay for first touches and caches.
    for (int i = 0; i < 200; ++i) {
      s.client->extended("SELECT 1");
      s.client->read_until_ready();
    }
  };
  for (int r = 0; r < rounds; ++r) {
    for (auto& s : sides) start(s);
    if (r % 2 == 0) {
      for (auto& s : sides) run_round(s, statements);
    } else {
      for (auto it = sides.rbegin(); it != sides.rend(); ++it) run_round(*it, statements);
    }
  }
  std::vector<Figures> ext, simple;
  for (auto& s : sides) {
    ext.push_back(figures(s.extended_us, s.extended_cpu, s.extended_n));
    simple.push_back(figures(s.simple_us, s.simple_cpu, s.simple_n));
    std::fprintf(stderr,
                 "%-8s extended SELECT 1 p50 %6.1f us p99 %6.1f us, stand-in CPU %6.1f us a "
                 "statement\n",
                 s.name.c_str(), ext.back().p50, ext.back().p99, ext.back().cpu);
    std::fprintf(stderr,
                 "%-8s simple   SELECT 1 p50 %6.1f us p99 %6.1f us, stand-in CPU %6.1f us a "
                 "statement\n",
                 s.name.c_str(), simple.back().p50, simple.back().p99, simple.back().cpu);
  }
  if (sides.size() == 2) {
    std::fprintf(stderr, "ratio current / baseline: extended p50 %.2fx, CPU %.2fx\n",
                 ext[0].p50 / ext[1].p50, ext[0].cpu / ext[1].cpu);
    std::fprintf(stderr, "ratio current / baseline: simple   p50 %.2fx, CPU %.2fx\n",
                 simple[0].p50 / simple[1].p50, simple[0].cpu / simple[1].cpu);
  }
  {
    std::ifstream load("/proc/loadavg");
    std::string line;
    std::getline(load, line);
    std::fprintf(stderr, "load average at the end %s\n", line.c_str());
  }
  return 0;
}
