// 1,000,000 rows (int8, float8, text) of the engine stand-in read through the
// gRPC query service in Sync mode (Arrow IPC parts decoded into record
// batches, every value touched) against the same rows over the wire protocol
// with the blocking client (every cell decoded), in one run. Median of 3.
//
//   grpc_vs_wire_bench [rows] [repeats]

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvandb/core/client/client.hpp"
#include "orvandb/core/grpc/client.hpp"
#include "orvandb/core/types/value.hpp"
#include "platform/arrow/ipc_reader.hpp"
#include "support/orvand_process.hpp"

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

orvandb::core::Client wire_client(int port, const std::string& file) {
  orvandb::core::Config cfg;
  cfg.host = "127.0.0.1";
  cfg.port = static_cast<std::uint16_t>(port);
  cfg.user = "quenlo_internal_user";
  auto c = orvandb::core::Client::connect_tcp(cfg);
  if (!c) die("connect: " + c.error().display());
  for (std::string sql : {fmt::format("ATTACH DATABASE \"{}\" AS \"bench\"", file),
                          std::string("SET search_path TO \"bench\", public")}) {
    if (auto ok = c->simple_query(sql); !ok) die(sql + ": " + ok.error().display());
  }
  return std::move(*c);
}

double wire_run(int port, const std::string& file, std::uint64_t expected) {
  auto client = wire_client(port, file);
  const auto start = Clock::now();
  auto stream = client.query_stream("SELECT * FROM t", 65536);
  if (!stream) die(stream.error().display());
  std::vector<orvandb::core::types::SqlType> types;
  std::uint64_t rows = 0;
  std::int64_t sum = 0;
  while (true) {
    auto batch = stream->next_batch();
    if (!batch) die(batch.error().display());
    if (!*batch) break;
    if (types.empty() && stream->columns()) {
      for (const auto& c : *stream->columns())
        types.push_back(orvandb::core::types::SqlType::from_oid(c.type_oid, c.type_modifier));
    }
    for (std::size_t i = 0; i < (*batch)->size(); ++i) {
      auto row = (**batch)[i];
      orvandb::core::types::CellCursor cells(row.cells, row.column_count);
      for (const auto& t : types) {
        auto cell = cells.next();
        if (!cell) break;
        sum += static_cast<std::int64_t>(orvandb::core::types::decode_value(t, *cell).index());
      }
      ++rows;
    }
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (rows != expected) die(fmt::format("wire: {} rows", rows));
  if (sum == 42) std::puts("");
  return s;
}

struct Touch : platform::arrow::StreamListener {
  std::uint64_t rows = 0;
  double sum = 0;
  platform::arrow::ArrowResult<void> on_schema(
      const std::shared_ptr<const platform::arrow::Schema>&) override {
    return {};
  }
  platform::arrow::ArrowResult<void> on_batch(platform::arrow::RecordBatch batch) override {
    const auto& n = *batch.columns.at(0);
    const auto& f = *batch.columns.at(1);
    const auto& t = *batch.columns.at(2);
    const auto* ints = reinterpret_cast<const std::int64_t*>(n.buffers.at(1).data) + n.offset;
    const auto* dbl = reinterpret_cast<const double*>(f.buffers.at(1).data) + f.offset;
    const auto* off = reinterpret_cast<const std::int32_t*>(t.buffers.at(1).data) + t.offset;
    for (std::int64_t i = 0; i < batch.length; ++i) {
      sum += static_cast<double>(ints[i]) + dbl[i] + (off[i + 1] - off[i]);
    }
    rows += static_cast<std::uint64_t>(batch.length);
    return {};
  }
};

double grpc_run(int port, const std::string& file, std::uint64_t expected) {
  auto config = g::GrpcConfig::from_endpoint(fmt::format("http://127.0.0.1:{}", port));
  config.transfer_mode = g::TransferMode::Sync;
  config.database = file;
  const auto start = Clock::now();
  auto client = g::GrpcClient::connect(config);
  if (!client) die(client.error().display());
  auto stream = client->execute_query("SELECT * FROM t");
  if (!stream) die(stream.error().display());
  Touch touch;
  std::optional<platform::arrow::StreamDecoder> decoder;
  while (true) {
    auto part = stream->next_chunk();
    if (!part) die(part.error().display());
    if (!*part) break;
    if (!decoder || decoder->ended()) decoder.emplace();
    if (auto fed = decoder->feed((*part)->bytes(), touch); !fed) die(fed.error().message);
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (touch.rows != expected) die(fmt::format("grpc: {} rows", touch.rows));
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
  const auto dir = orvand::testing::make_temp_dir("grpc-bench");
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
  for (int i = 0; i < repeats; ++i) {
    wire.push_back(wire_run(engine.port(), file, static_cast<std::uint64_t>(rows)));
    grpc.push_back(grpc_run(grpc_port, file, static_cast<std::uint64_t>(rows)));
  }
  const double w = median(wire);
  const double gr = median(grpc);
  std::fprintf(stderr, "wire protocol (blocking client) %8.3f s  %6.2f M rows/s\n", w,
               static_cast<double>(rows) / w / 1e6);
  std::fprintf(stderr, "gRPC Sync (Arrow IPC decoded)   %8.3f s  %6.2f M rows/s\n", gr,
               static_cast<double>(rows) / gr / 1e6);
  std::fprintf(stderr, "gRPC rate / wire rate           %8.2f\n", w / gr);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
