// 1,000,000 rows (int8, float8, text) of the engine stand-in read through the
// client library's blocking connection, over the gRPC query service in Sync
// mode (Arrow IPC parts decoded into record batches) against the same rows
// over the wire protocol, every cell of every row decoded through the result
// set's rows on both, in one run.
//
// The table is made before anything is timed; each transport's connection is
// opened outside the timed region too (a gRPC query still connects a channel
// of its own, which the query pays). One untimed warm-up query per transport,
// then `repeats` pairs, interleaved with the order swapped every pair so
// that a drift in the machine's load falls on both. Prints each pair's
// ratio, the medians and the load average before and after.
//
//   grpc_vs_wire_bench [rows] [repeats] [grpc|wire]
//
// With a transport named, only its queries run (for a profiler).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "bench_figures.hpp"
#include "orvandb/connection.hpp"
#include "orvandb/core/client/client.hpp"
#include "orvandb/core/grpc/client.hpp"
#include "orvandb/core/log.hpp"
#include "support/orvand_process.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using bench::die;
using bench::median;

using Clock = std::chrono::steady_clock;
namespace g = orvandb::core::grpc;

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Every cell of every row decoded through the result set's row model, the
// same on both transports.
std::uint64_t drain(orvandb::Connection& c, double& sum) {
  auto results = c.execute_query("SELECT * FROM t");
  if (!results) die(results.error().display());
  std::uint64_t rows = 0;
  while (true) {
    auto chunk = results->next_chunk();
    if (!chunk) die(chunk.error().display());
    if (!*chunk) break;
    for (const auto& row : **chunk) {
      const std::size_t n = row.columns()->size();
      for (std::size_t i = 0; i < n; ++i) {
        const auto v = row.value(i);
        if (const auto* x = std::get_if<std::int64_t>(&v)) {
          sum += static_cast<double>(*x);
        } else if (const auto* d = std::get_if<double>(&v)) {
          sum += *d;
        } else if (const auto* t = std::get_if<std::string_view>(&v)) {
          sum += static_cast<double>(t->size());
        }
      }
      ++rows;
    }
  }
  return rows;
}

orvandb::Connection wire_connection(int port, const std::string& file) {
  auto c = orvandb::Connection::connect_endpoint(
      orvandb::core::Endpoint::tcp("127.0.0.1", static_cast<std::uint16_t>(port)), file,
      orvandb::CreateMode::DoNotCreate);
  if (!c) die("wire connect: " + c.error().display());
  return std::move(*c);
}

orvandb::Connection grpc_connection(int port, const std::string& file) {
  orvandb::ConnectionConfig config =
      orvandb::blocking_connection::default_config(fmt::format("http://127.0.0.1:{}", port));
  config.database = file;
  config.transfer_mode = g::TransferMode::Sync;
  auto c = orvandb::Connection::open(config);
  if (!c) die("grpc connect: " + c.error().display());
  return std::move(*c);
}

// One timed query: from the SQL text sent to the last cell decoded.
double timed_query(orvandb::Connection& c, const char* what, std::uint64_t expected, double& sum) {
  const auto start = Clock::now();
  const std::uint64_t rows = drain(c, sum);
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (rows != expected) die(fmt::format("{}: {} rows", what, rows));
  return s;
}

// What a gRPC query pays before its ExecuteQuery call: a fresh channel.
double channel_connect_seconds(int port) {
  const auto start = Clock::now();
  auto client = g::GrpcClient::connect(
      g::GrpcConfig::from_endpoint(fmt::format("http://127.0.0.1:{}", port)));
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (!client) die("grpc channel: " + client.error().display());
  return s;
}

// CPU seconds (user and system) the process has used so far.
double cpu_seconds(pid_t pid) {
  std::FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
  if (f == nullptr) return 0;
  char buf[1024];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // Fields after the command name's closing parenthesis; utime and stime
  // are the 12th and 13th of them.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return 0;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) !=
      2) {
    return 0;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string load_average() {
  std::array<double, 3> load{};
  if (::getloadavg(load.data(), 3) != 3) return "unknown";
  return fmt::format("{:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]);
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  const int repeats = std::max(1, argc > 2 ? std::atoi(argv[2]) : 7);
  // The INFO line of every connect would interleave with the figures.
  orvandb::core::core_logger()->set_level(spdlog::level::warn);
  ::setenv("ORVAND_PATH", ORVAND_BUILT_PATH, 0);
  const int grpc_port = free_port();
  orvand::testing::OrvandProcess engine(
      {"--listen-connection",
       fmt::format("qnl.tcp://localhost:0,tcp.grpc://127.0.0.1:{}", grpc_port)});
  test_support::TempDir temp("grpc-bench");
  const auto& dir = temp.path();
  const std::string file = (dir / "bench.orvan").string();
  {
    orvandb::core::Config cfg;
    cfg.host = "127.0.0.1";
    cfg.port = static_cast<std::uint16_t>(engine.port());
    cfg.user = "quenlo_internal_user";
    auto c = orvandb::core::Client::connect_tcp(cfg);
    if (!c) die(c.error().display());
    for (const std::string& sql :
         {fmt::format("CREATE DATABASE \"{}\"", file),
          fmt::format("ATTACH DATABASE \"{}\" AS \"bench\"", file),
          std::string("SET search_path TO \"bench\", public"),
          fmt::format("CREATE TABLE t AS SELECT i::BIGINT AS n, i * 0.25 AS f, 'text value ' || "
                      "i::VARCHAR AS s FROM range({}) r(i)",
                      rows),
          std::string("DETACH DATABASE \"bench\"")}) {
      if (auto ok = c->simple_query(sql); !ok) die(sql + ": " + ok.error().display());
    }
  }
  const std::uint64_t expected = static_cast<std::uint64_t>(rows);
  auto wire_conn = wire_connection(engine.port(), file);
  auto grpc_conn = grpc_connection(grpc_port, file);
  double wire_sum = 0;
  double grpc_sum = 0;
  // Warm-up: the file's pages and both servers' first-call costs.
  timed_query(wire_conn, "wire", expected, wire_sum);
  timed_query(grpc_conn, "grpc", expected, grpc_sum);
  wire_sum = grpc_sum = 0;

  if (argc > 3) {
    const std::string only = argv[3];
    if (only != "grpc" && only != "wire") die("the third argument is grpc or wire");
    auto& conn = only == "grpc" ? grpc_conn : wire_conn;
    std::vector<double> times;
    const double client_before = cpu_seconds(::getpid());
    const double engine_before = cpu_seconds(engine.pid());
    for (int i = 0; i < repeats; ++i) {
      times.push_back(timed_query(conn, only.c_str(), expected, wire_sum));
    }
    const double client_cpu = (cpu_seconds(::getpid()) - client_before) / repeats;
    const double engine_cpu = (cpu_seconds(engine.pid()) - engine_before) / repeats;
    std::fprintf(stderr,
                 "%s only: %.3f s (median of %d); CPU per query: client %.3f s, engine %.3f s; "
                 "load average %s\n",
                 only.c_str(), median(times), repeats, client_cpu, engine_cpu,
                 load_average().c_str());
    return 0;
  }
  std::fprintf(stderr, "load average before: %s\n", load_average().c_str());
  std::vector<double> wire, grpc, ratios;
  for (int i = 0; i < repeats; ++i) {
    double w = 0;
    double gr = 0;
    if (i % 2 == 0) {
      w = timed_query(wire_conn, "wire", expected, wire_sum);
      gr = timed_query(grpc_conn, "grpc", expected, grpc_sum);
    } else {
      gr = timed_query(grpc_conn, "grpc", expected, grpc_sum);
      w = timed_query(wire_conn, "wire", expected, wire_sum);
    }
    wire.push_back(w);
    grpc.push_back(gr);
    ratios.push_back(w / gr);
    std::fprintf(stderr, "run %2d  wire %7.3f s  gRPC %7.3f s  gRPC/wire rate %5.2f\n", i + 1, w,
                 gr, w / gr);
  }
  std::fprintf(stderr, "load average after:  %s\n", load_average().c_str());
  // Row order may differ between scans, so the sums may differ in rounding.
  if (std::abs(wire_sum - grpc_sum) > 1e-9 * std::abs(wire_sum))
    die(fmt::format("checksums differ: {} {}", wire_sum, grpc_sum));
  std::vector<double> connects;
  for (int i = 0; i < 5; ++i) connects.push_back(channel_connect_seconds(grpc_port));
  const double w = median(wire);
  const double gr = median(grpc);
  std::fprintf(stderr, "wire protocol (blocking conn.)  %8.3f s  %6.2f M rows/s  (median)\n", w,
               static_cast<double>(rows) / w / 1e6);
  std::fprintf(stderr, "gRPC Sync (blocking conn.)      %8.3f s  %6.2f M rows/s  (median)\n", gr,
               static_cast<double>(rows) / gr / 1e6);
  std::fprintf(stderr, "  of which a fresh channel      %8.4f s  (median of 5)\n",
               median(connects));
  std::fprintf(stderr, "gRPC rate / wire rate           %8.2f  (median of the %d pairs)\n",
               median(ratios), repeats);
  return 0;
}
