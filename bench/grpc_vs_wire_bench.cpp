// 1,000,000 rows (int8, float8, text) of the engine stand-in read through the
// client library's blocking connection, over the gRPC query service in Sync
// mode (Arrow IPC parts decoded into record batches) against the same rows
// over the wire protocol, every cell of every row decoded through the result
// set's rows on both, in one run. Median of 3.
//
//   grpc_vs_wire_bench [rows] [repeats]

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "orvandb/connection.hpp"
#include "orvandb/core/client/client.hpp"
#include "orvandb/core/grpc/client.hpp"
#include "support/orvand_process.hpp"
#include "test_support/temp_dir.hpp"

namespace {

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

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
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

double wire_run(int port, const std::string& file, std::uint64_t expected, double& sum) {
  auto c = orvandb::Connection::connect_endpoint(
      orvandb::core::Endpoint::tcp("127.0.0.1", static_cast<std::uint16_t>(port)), file,
      orvandb::CreateMode::DoNotCreate);
  if (!c) die("wire connect: " + c.error().display());
  const auto start = Clock::now();
  const std::uint64_t rows = drain(*c, sum);
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (rows != expected) die(fmt::format("wire: {} rows", rows));
  return s;
}

double grpc_run(int port, const std::string& file, std::uint64_t expected, double& sum) {
  orvandb::ConnectionConfig config =
      orvandb::blocking_connection::default_config(fmt::format("http://127.0.0.1:{}", port));
  config.database = file;
  config.transfer_mode = g::TransferMode::Sync;
  auto c = orvandb::Connection::open(config);
  if (!c) die("grpc connect: " + c.error().display());
  // Each query opens its own channel, so the timing covers that too.
  const auto start = Clock::now();
  const std::uint64_t rows = drain(*c, sum);
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (rows != expected) die(fmt::format("grpc: {} rows", rows));
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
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
  std::vector<double> wire, grpc;
  double wire_sum = 0;
  double grpc_sum = 0;
  for (int i = 0; i < repeats; ++i) {
    wire.push_back(wire_run(engine.port(), file, static_cast<std::uint64_t>(rows), wire_sum));
    grpc.push_back(grpc_run(grpc_port, file, static_cast<std::uint64_t>(rows), grpc_sum));
  }
  // Row order may differ between scans, so the sums may differ in rounding.
  if (std::abs(wire_sum - grpc_sum) > 1e-9 * std::abs(wire_sum))
    die(fmt::format("checksums differ: {} {}", wire_sum, grpc_sum));
  const double w = median(wire);
  const double gr = median(grpc);
  std::fprintf(stderr, "wire protocol (blocking conn.)  %8.3f s  %6.2f M rows/s\n", w,
               static_cast<double>(rows) / w / 1e6);
  std::fprintf(stderr, "gRPC Sync (blocking conn.)      %8.3f s  %6.2f M rows/s\n", gr,
               static_cast<double>(rows) / gr / 1e6);
  std::fprintf(stderr, "gRPC rate / wire rate           %8.2f\n", w / gr);
  return 0;
}
