#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "unique_fd.hpp"

extern char** environ;

namespace orvandb::process_detail {

namespace {

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attr;
  SpawnAttributes() { posix_spawnattr_init(&attr); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

}  // namespace

std::expected<pid_t, int> spawn_detached_io(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  SpawnActions fa;
  // The engine's output is discarded, and it must not read our standard input:
  // in a session that is the client's message stream.
  int rc = posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);
  // Descriptors opened by other threads without close-on-exec (a listening
  // port, say) must not stay open in the engine for its whole life.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
  if (rc != 0) return std::unexpected(rc);

  SpawnAttributes sa;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec; the engine gets the defaults.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, args[0], &fa.actions, &sa.attr, args.data(), environ);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

std::expected<bool, int> try_reap(pid_t pid) {
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno == EINTR) continue;
    return std::unexpected(errno);
  }
}

std::expected<bool, int> reap_within(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A process descriptor becomes readable when the child exits.
  UniqueFd exit_event(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    auto exited = try_reap(pid);
    if (!exited || *exited) return exited;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (exit_event.get() < 0) {
      // Without process descriptors (an old kernel): short sleeps instead.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
      continue;
    }
    pollfd p{exit_event.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<void, int> reap(pid_t pid) {
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return {};
    if (errno == EINTR) continue;
    return std::unexpected(errno);
  }
}

void kill_and_reap(pid_t pid) noexcept {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  (void)reap(pid);
}

}  // namespace orvandb::process_detail
