#pragma once

// An MCP server started on pipes for the benchmarks that drive it line by
// line: standard error goes to /dev/null, the environment is passed on, and
// dropping it closes the server's input and waits for it to end.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern char** environ;

namespace bench {

class StdioServer {
 public:
  // argv: the program and its arguments, ending in nullptr.
  explicit StdioServer(char** argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) {
      std::fprintf(stderr, "cannot start %s\n", argv[0]);
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  StdioServer(const StdioServer&) = delete;
  StdioServer& operator=(const StdioServer&) = delete;
  ~StdioServer() {
    ::close(to_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(from_);
  }

  void send(std::string_view line) {
    while (!line.empty()) {
      ssize_t n = ::write(to_, line.data(), line.size());
      if (n <= 0) fail("the server stopped reading");
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next whole line, valid until the next call; only the bytes read since
  // the last look are searched for its end, so a 2 MB answer costs one pass.
  std::string_view receive() {
    pending_.erase(0, taken_);
    taken_ = 0;
    std::size_t searched = 0;
    for (;;) {
      auto nl = pending_.find('\n', searched);
      if (nl != std::string::npos) {
        taken_ = nl + 1;
        return std::string_view(pending_).substr(0, nl);
      }
      searched = pending_.size();
      std::size_t at = pending_.size();
      pending_.resize(at + kReadSize);
      ssize_t n = ::read(from_, pending_.data() + at, kReadSize);
      if (n <= 0) fail("the server closed its output");
      pending_.resize(at + static_cast<std::size_t>(n));
    }
  }

 private:
  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
  }

  static constexpr std::size_t kReadSize = 1 << 20;
  pid_t pid_ = 0;
  int to_ = -1;
  int from_ = -1;
  std::string pending_;
  std::size_t taken_ = 0;
};

}  // namespace bench
