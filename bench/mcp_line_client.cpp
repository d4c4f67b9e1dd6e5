// A plain NDJSON client in native code for query_tool_latency.mjs: it starts
// the MCP server given on its command line (standard error to /dev/null,
// its own environment passed on) and times requests without any garbage
// collector or event loop between the answer and the clock. The script
// drives it one command per line on standard input:
//
//   call <count> <request>   sends <request> (a JSON object without "id")
//                            <count> times, one at a time, each with a new id,
//                            and answers "<bytes> <error> <ms> <ms> ...":
//                            the last answer's size, 1 if it holds
//                            "isError":true, each round trip in milliseconds
//   notify <line>            sends <line> as it stands and answers "ok"
//
// End of standard input closes the server's and waits for it.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "stdio_server.hpp"

namespace {

[[noreturn]] void fail(std::string_view what) {
  std::fprintf(stderr, "mcp_line_client: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

// An answer carries its id at one end of the line (the server writes it
// first or last); notifications carry none.
bool answers(std::string_view line, std::string_view tag) {
  auto holds = [&](std::string_view part) {
    for (auto at = part.find(tag); at != std::string_view::npos; at = part.find(tag, at + 1)) {
      std::size_t after = at + tag.size();
      if (after == part.size() || part[after] == ',' || part[after] == '}') return true;
    }
    return false;
  };
  std::size_t edge = std::min<std::size_t>(line.size(), 64);
  return holds(line.substr(0, edge)) || holds(line.substr(line.size() - edge));
}

void call(bench::StdioServer& server, long& next_id, int count, std::string_view request) {
  if (request.empty() || request.front() != '{') fail("a request is a JSON object");
  std::string reply;
  std::size_t bytes = 0;
  bool error = false;
  std::vector<double> millis;
  millis.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    long id = next_id++;
    std::string line = fmt::format("{{\"id\":{},{}\n", id, request.substr(1));
    std::string tag = fmt::format("\"id\":{}", id);
    auto start = std::chrono::steady_clock::now();
    server.send(line);
    std::string_view answer;
    do answer = server.receive();
    while (!answers(answer, tag));
    auto end = std::chrono::steady_clock::now();
    millis.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    bytes = answer.size();
    error = answer.find("\"isError\":true") != std::string_view::npos;
  }
  reply = fmt::format("{} {}", bytes, error ? 1 : 0);
  for (double ms : millis) reply += fmt::format(" {:.4f}", ms);
  std::cout << reply << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: mcp_line_client <server> [arguments...]");
  ::signal(SIGPIPE, SIG_IGN);
  bench::StdioServer server(argv + 1);
  long next_id = 1;
  std::string command;
  while (std::getline(std::cin, command)) {
    std::string_view rest(command);
    if (rest.starts_with("notify ")) {
      rest.remove_prefix(7);
      server.send(fmt::format("{}\n", rest));
      std::cout << "ok" << std::endl;
    } else if (rest.starts_with("call ")) {
      rest.remove_prefix(5);
      auto space = rest.find(' ');
      if (space == std::string_view::npos) fail("call <count> <request>");
      int count = std::atoi(std::string(rest.substr(0, space)).c_str());
      if (count < 1) fail("a call's count is at least 1");
      call(server, next_id, count, rest.substr(space + 1));
    } else {
      fail(fmt::format("unknown command: {}", command));
    }
  }
  return 0;
}
