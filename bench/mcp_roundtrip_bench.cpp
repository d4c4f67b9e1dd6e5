// Round trips through the program's stdio: 10,000 "ping" and 10,000
// "tools/list" requests, one at a time, with the median and the 99th percentile.
// Run by hand: mcp_roundtrip_bench [path-to-rurezor-ize]

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace {

class Child {
 public:
  explicit Child(const std::string& bin) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{bin, "--no-daemon", "--ephemeral-only"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      std::fprintf(stderr, "cannot start %s\n", bin.c_str());
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Child() {
    ::close(to_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(from_);
  }

  void send(const std::string& line) {
    std::string l = line + "\n";
    std::size_t done = 0;
    while (done < l.size()) {
      ssize_t n = ::write(to_, l.data() + done, l.size() - done);
      if (n <= 0) std::exit(1);
      done += static_cast<std::size_t>(n);
    }
  }

  std::string receive() {
    for (;;) {
      auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      char buf[1 << 16];
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) std::exit(1);
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = 0;
  int to_ = -1;
  int from_ = -1;
  std::string pending_;
};

void measure(Child& child, const char* name, const std::string& method, int count) {
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(count));
  std::size_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    auto line = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}"}})", i, method);
    auto start = std::chrono::steady_clock::now();
    child.send(line);
    bytes = child.receive().size();
    auto end = std::chrono::steady_clock::now();
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  std::printf("%-11s n=%d  p50=%8.1f us  p99=%8.1f us  answer=%zu bytes\n", name, count, at(0.5),
              at(0.99), bytes);
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = argc > 1 ? argv[1] : RUREZOR_BUILT_PATH;
  Child child(bin);
  child.send(
      R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
  child.receive();
  child.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  measure(child, "ping", "ping", 10000);
  measure(child, "tools/list", "tools/list", 10000);
  if (std::getenv("RZ_BENCH_MORE") != nullptr) {
    measure(child, "prompts/list", "prompts/list", 10000);
    measure(child, "templates", "resources/templates/list", 10000);
  }
  return 0;
}
