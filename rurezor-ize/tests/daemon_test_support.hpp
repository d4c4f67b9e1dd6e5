#pragma once

// Real daemons for tests: each on its own free loopback port and its own state
// folder, started from the built program, watched through /proc, the discovery
// file and the daemon's log.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/discovery.hpp"
#include "daemon/unique_fd.hpp"
#include "run_process.hpp"
#include "test_support/ports.hpp"
#include "test_support/temp_dir.hpp"

namespace rurezor::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// Polls `done` every 50 ms until it holds or `limit` has passed.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

/// Runs slow scenarios side by side; each reports its own failures.
inline void run_in_parallel(
    const std::vector<std::pair<std::string, std::function<void()>>>& jobs) {
  std::vector<std::thread> threads;
  for (const auto& [name, job] : jobs) {
    threads.emplace_back([&name, &job] {
      SCOPED_TRACE(name);
      job();
    });
  }
  for (auto& t : threads) t.join();
}

/// A loopback port that nothing used a moment ago.
using test_support::free_port;

/// Something that listens on a port and accepts, but never answers.
class ForeignListener {
 public:
  explicit ForeignListener(std::uint16_t port) {
    fd_ = daemon::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd_.get(), 16) == 0;
  }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  daemon::UniqueFd fd_;
  bool ok_ = false;
};

/// Two adjacent ports that are both free, the first held by a foreign listener.
inline std::pair<std::uint16_t, std::unique_ptr<ForeignListener>> foreign_then_free() {
  for (int i = 0; i < 50; ++i) {
    std::uint16_t p = free_port();
    if (p == 65535) continue;
    auto second = std::make_unique<ForeignListener>(static_cast<std::uint16_t>(p + 1));
    if (!second->ok()) continue;
    second.reset();
    auto first = std::make_unique<ForeignListener>(p);
    if (first->ok()) return {p, std::move(first)};
  }
  return {0, nullptr};
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

/// The ids of the processes whose parent is `parent` and whose name is `comm`.
inline std::vector<pid_t> children_named(pid_t parent, const std::string& comm) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(e.path() / "stat");
    auto open = stat.find('(');
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z' && stat.substr(open + 1, close - open - 1) == comm) {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

/// True while a process (ours or not) exists and is not a zombie.
inline bool process_alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

/// The daemon's liveness tick in these tests (5 s in real use): a restart or a
/// STOP is seen within half a second instead of five.
inline constexpr std::chrono::milliseconds kLivenessTick{500};

/// A private state folder, removed at the end.
class StateDir {
 public:
  // The state folder itself is left for the daemon to create (owner-only);
  // the test's own files go beside it.
  explicit StateDir(const std::string& tag)
      : root_("rz-daemon-" + tag), path_(root_.path() / "state") {}

  [[nodiscard]] const fs::path& path() const { return path_; }
  /// A folder for the test's own files.
  [[nodiscard]] const fs::path& scratch() const { return root_.path(); }
  [[nodiscard]] fs::path discovery() const { return path_ / "daemon.json"; }
  [[nodiscard]] fs::path log() const { return path_ / "logs" / "orvandb-daemon.log"; }
  [[nodiscard]] std::optional<daemon::DaemonInfo> record() const {
    if (!fs::exists(discovery())) return std::nullopt;
    return daemon::DaemonInfo::parse(slurp(discovery()));
  }
  [[nodiscard]] std::string log_text() const { return slurp(log()); }

  /// The environment for the program: this state folder, the port pinned,
  /// the short liveness tick, the idle tick left at its default.
  [[nodiscard]] std::map<std::string, std::optional<std::string>> env(std::uint16_t port) const {
    return {{"ORVANDB_STATE_DIR", path_.string()},
            {"ORVANDB_DAEMON_PORT", std::to_string(port)},
            {"ORVANDB_DAEMON_IDLE_TIMEOUT", std::nullopt},
            {"ORVANDB_DAEMON_LIVENESS_TICK_MS", std::to_string(kLivenessTick.count())},
            {"ORVANDB_DAEMON_IDLE_TICK_MS", std::nullopt},
            {"RUREZOR_LOG", std::nullopt}};
  }

 private:
  test_support::TempDir root_;
  fs::path path_;
};

/// One `rurezor-ize daemon` child of the test, its output kept in files.
class DaemonProcess {
 public:
  DaemonProcess(const StateDir& state, std::vector<std::string> args,
                std::map<std::string, std::optional<std::string>> env)
      : out_(state.scratch() / ("out-" + std::to_string(seq()))),
        child_(test_support::ChildProcess::Options{program_path(), with_command(std::move(args)),
                                                   std::move(env), out_.string() + ".out",
                                                   out_.string() + ".err"}) {}

  [[nodiscard]] pid_t pid() const { return child_.pid(); }

  /// The exit status once the daemon has ended (-1 when killed by a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (!child_.wait(limit)) return std::nullopt;
    return child_.exit_code();
  }
  [[nodiscard]] bool running() { return child_.running(); }

  [[nodiscard]] std::string err() const { return slurp(out_.string() + ".err"); }

  /// The engine server the daemon runs right now.
  [[nodiscard]] std::optional<pid_t> engine_pid() const {
    auto kids = children_named(pid(), "orvand");
    if (kids.size() != 1) return std::nullopt;
    return kids.front();
  }

 private:
  static int seq() {
    static std::atomic<int> n{0};
    return n++;
  }
  static std::vector<std::string> with_command(std::vector<std::string> args) {
    args.insert(args.begin(), "daemon");
    return args;
  }
  fs::path out_;
  test_support::ChildProcess child_;
};

/// Starts a daemon and waits until it has published itself.
inline std::unique_ptr<DaemonProcess> start_daemon(
    const StateDir& state, std::uint16_t port, std::vector<std::string> extra = {},
    std::map<std::string, std::optional<std::string>> env_over = {}) {
  std::vector<std::string> args{"--port", std::to_string(port)};
  args.insert(args.end(), extra.begin(), extra.end());
  auto env = state.env(port);
  for (auto& [k, v] : env_over) env[k] = v;
  auto d = std::make_unique<DaemonProcess>(state, args, env);
  const bool ready = eventually([&] { return state.record().has_value(); }, 30s);
  EXPECT_TRUE(ready) << d->err();
  return d;
}

/// Runs a one-shot command of the program against the state folder and port.
inline ProcessResult run_command(const StateDir& state, std::uint16_t port,
                                 std::vector<std::string> args,
                                 std::map<std::string, std::optional<std::string>> env_over = {}) {
  ProcessOptions o;
  o.args = std::move(args);
  o.env = state.env(port);
  for (auto& [k, v] : env_over) o.env[k] = v;
  o.timeout = 60s;
  return run_program(o);
}

}  // namespace rurezor::testing
