// Round trips through the program's stdio: 10,000 "ping" and 10,000
// "tools/list" requests, one at a time, with the median and the 99th percentile.
// Run by hand: mcp_roundtrip_bench [path-to-rurezor-ize]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "stdio_server.hpp"

namespace {

// Starts a server as a child process, completes the MCP handshake over its stdio, then times
// requests sent strictly one after another. Each sample runs from writing a request to receiving
// the next message, which is taken as its answer without comparing ids. Building the JSON stays
// outside the timed span.
void measure(bench::StdioServer& child, const char* name, const std::string& method, int count) {
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(count));
  std::size_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    auto line = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}"}})", i, method);
    auto start = std::chrono::steady_clock::now();
    child.send(line + "\n");
    bytes = child.receive().size();
    auto end = std::chrono::steady_clock::now();
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(micros.begin(), micros.end());
  // The index is rounded down: with 10,000 samples, p50 reads index 4999 and p99 index 9899. At
  // least one sample is needed.
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  std::printf("%-11s n=%d  p50=%8.1f us  p99=%8.1f us  answer=%zu bytes\n", name, count, at(0.5),
              at(0.99), bytes);
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = argc > 1 ? argv[1] : RUREZOR_BUILT_PATH;
  std::vector<std::string> args{bin, "--no-daemon", "--ephemeral-only"};
  std::vector<char*> server_argv;
  // These pointers refer to the strings in args, which must stay unchanged while they are used.
  for (auto& a : args) server_argv.push_back(a.data());
  server_argv.push_back(nullptr);
  bench::StdioServer child(server_argv.data());
  child.send(
      R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
      "\n");
  // Takes the initialize answer off the stream; otherwise the first measured request would receive
  // it as its own.
  child.receive();
  child.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
             "\n");
  measure(child, "ping", "ping", 10000);
  measure(child, "tools/list", "tools/list", 10000);
  if (std::getenv("RZ_BENCH_MORE") != nullptr) {
    measure(child, "prompts/list", "prompts/list", 10000);
    measure(child, "templates", "resources/templates/list", 10000);
  }
  return 0;
}
