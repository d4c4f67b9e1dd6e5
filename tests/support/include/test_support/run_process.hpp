#pragma once

// Runs a program as a child process with a chosen environment, working folder
// and standard input, and collects its output and exit status (killed at the
// time-out).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace test_support {

struct ProcessResult {
  int status = -1;  ///< exit status, or -1 when killed
  int signal = 0;   ///< the signal that ended the process, 0 when it exited
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string program;  ///< empty: the built MCP server, RUREZOR_BIN
  std::vector<std::string> args;
  std::map<std::string, std::optional<std::string>> env;  ///< nullopt: unset
  std::string cwd;
  std::string stdin_text;
  std::chrono::seconds timeout{60};
  bool close_stdout_early = false;  ///< the reading end of stdout goes away at once
};

inline std::string program_path() {
  const char* bin = std::getenv("RUREZOR_BIN");
  return bin ? bin : "";
}

inline ProcessResult run_program(const ProcessOptions& o) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
  std::string bin = o.program.empty() ? program_path() : o.program;
  std::vector<std::string> argv_s{bin};
  argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : o.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);

  if (o.close_stdout_early) {
    // Before the fork, so that no reader exists at any moment.
    ::close(out[0]);
    out[0] = -1;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // The test process ignores SIGPIPE; the program must set that up itself.
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);

  ::close(err[1]);
  ::signal(SIGPIPE, SIG_IGN);
  if (!o.stdin_text.empty()) {
    ssize_t ignored = ::write(in[1], o.stdin_text.data(), o.stdin_text.size());
    (void)ignored;
  }
  ::close(in[1]);

  ProcessResult r;
  auto deadline = std::chrono::steady_clock::now() + o.timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = out[0] >= 0 ? 2 : 1;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  if (open > 0) ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  return r;
}

}  // namespace test_support
