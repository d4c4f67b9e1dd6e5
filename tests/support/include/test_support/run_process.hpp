#pragma once

// Child processes for tests: a program run to its end with a chosen
// environment, working folder and standard input, its output and exit status
// collected (killed at the time-out); a program left running in the background
// with its output in files; a function run in a process of its own.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test_support {

struct ProcessResult {
  int status = -1;  ///< exit status, or -1 when killed
  int signal = 0;   ///< the signal that ended the process, 0 when it exited
  std::string out;
  std::string err;
};

/// Changes to an environment: a value sets the variable, nullopt unsets it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct ProcessOptions {
  std::string program;  ///< empty: the built MCP server, RUREZOR_BIN
  std::vector<std::string> args;
  EnvChanges env;
  /// Start from an empty environment, not this process's (a sanitized build's
  /// options still pass, so that the child's reports are collected too).
  bool clean_env = false;
  std::string cwd;
  std::string stdin_text;
  std::chrono::seconds timeout{60};
  bool close_stdout_early = false;  ///< the reading end of stdout goes away at once
};

inline std::string program_path() {
  const char* bin = std::getenv("RUREZOR_BIN");
  return bin ? bin : "";
}

/// A program's command line and environment as execve takes them, built before
/// a fork (a child of a threaded process must not allocate).
class ExecVectors {
 public:
  ExecVectors(const std::string& program, const std::vector<std::string>& args,
              const EnvChanges& changes, bool clean_env = false) {
    args_.push_back(program);
    args_.insert(args_.end(), args.begin(), args.end());
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq == std::string::npos) continue;
      std::string name = kv.substr(0, eq);
      if (!clean_env || name.ends_with("SAN_OPTIONS")) env[std::move(name)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : changes) {
      if (v) {
        env[k] = *v;
      } else {
        env.erase(k);
      }
    }
    for (const auto& [k, v] : env) env_.push_back(k + "=" + v);
    for (auto& s : args_) argv_.push_back(s.data());
    argv_.push_back(nullptr);
    for (auto& s : env_) envp_.push_back(s.data());
    envp_.push_back(nullptr);
  }
  ExecVectors(const ExecVectors&) = delete;
  ExecVectors& operator=(const ExecVectors&) = delete;

  [[nodiscard]] char* const* argv() const { return argv_.data(); }
  [[nodiscard]] char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> args_, env_;
  std::vector<char*> argv_, envp_;
};

/// In a new child: the default signal handling a program expects from a shell
/// (the test process may ignore SIGPIPE or block signals).
inline void reset_signals_in_child() {
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

inline ProcessResult run_program(const ProcessOptions& o) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
  const ExecVectors exec(o.program.empty() ? program_path() : o.program, o.args, o.env,
                         o.clean_env);

  if (o.close_stdout_early) {
    // Before the fork, so that no reader exists at any moment.
    ::close(out[0]);
    out[0] = -1;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // The test process ignores SIGPIPE; the program must set that up itself.
    reset_signals_in_child();
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) ::_exit(127);
    ::execve(exec.argv()[0], exec.argv(), exec.envp());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);

  ::close(err[1]);
  ::signal(SIGPIPE, SIG_IGN);
  // Written beside the reading below: a program that answers as it reads
  // would otherwise fill its output pipe and never read the rest.
  std::thread writer([&o, fd = in[1]] {
    std::size_t done = 0;
    while (done < o.stdin_text.size()) {
      ssize_t n = ::write(fd, o.stdin_text.data() + done, o.stdin_text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });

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
  // A killed reader breaks the writer's pipe, so the writer always ends.
  writer.join();
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  return r;
}

/// A program left running in the background: standard input from /dev/null,
/// its output into files (or /dev/null); killed and reaped at the end of the
/// object's life unless it has ended and been waited for.
class ChildProcess {
 public:
  struct Options {
    std::string program;
    std::vector<std::string> args;
    EnvChanges env;
    std::filesystem::path stdout_file;  ///< empty: /dev/null
    std::filesystem::path stderr_file;  ///< empty: /dev/null
  };

  explicit ChildProcess(const Options& o) {
    const ExecVectors exec(o.program, o.args, o.env);
    const std::string out = o.stdout_file.empty() ? "/dev/null" : o.stdout_file.string();
    const std::string err = o.stderr_file.empty() ? "/dev/null" : o.stderr_file.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      reset_signals_in_child();
      int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      int o1 = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      int o2 = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ::dup2(in, 0);
      ::dup2(o1, 1);
      ::dup2(o2, 2);
      ::execve(exec.argv()[0], exec.argv(), exec.envp());
      ::_exit(127);
    }
  }
  ~ChildProcess() {
    if (!status_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }

  /// True once the program has ended and been reaped, within `limit`.
  bool wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_ && pid_ > 0) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = st;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_.has_value();
  }
  [[nodiscard]] bool running() { return !wait(std::chrono::milliseconds(0)); }
  /// The status as waitpid gave it (after `wait` answered true).
  [[nodiscard]] int wait_status() const { return status_.value_or(0); }
  /// The exit code, -1 when a signal ended the program (after `wait`).
  [[nodiscard]] int exit_code() const {
    return WIFEXITED(wait_status()) ? WEXITSTATUS(wait_status()) : -1;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

/// Runs `body` in a child process of its own (another client of a server, a
/// process that changes its user) and answers the child's exit code: what
/// `body` returned, `thrown` when it threw, `killed` when a signal ended it.
inline int run_in_child(const std::function<int()>& body, int thrown = 100, int killed = 101) {
  pid_t pid = ::fork();
  if (pid < 0) return killed;
  if (pid == 0) {
    int rc = thrown;
    try {
      rc = body();
    } catch (...) {
    }
    ::_exit(rc);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : killed;
}

}  // namespace test_support
