#include "platform/mcp/stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform::mcp {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<int> g_write_fd{-1};
std::atomic<int> g_first{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Only async-signal-safe calls. The first signal is remembered and announced
// through the pipe; any later one ends the process with the status a shell
// gives a process killed by it.
void on_stop_signal(int sig) {
  int expected = 0;
  if (!g_first.compare_exchange_strong(expected, sig)) ::_exit(128 + sig);
  const int saved = errno;
  const char byte = 1;
  (void)::write(g_write_fd.load(), &byte, 1);
  errno = saved;
}

}  // namespace

std::expected<int, std::string> stop_on_signals() {
  static std::once_flag once;
  static std::expected<int, std::string> installed = std::unexpected(std::string("not installed"));
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      installed = std::unexpected(std::string(std::strerror(errno)));
      return;
    }
    g_write_fd.store(fds[1]);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : kStopSignals) sigaddset(&sa.sa_mask, sig);
    sa.sa_flags = SA_RESTART;
    for (int sig : kStopSignals) {
      if (::sigaction(sig, &sa, nullptr) != 0) {
        installed = std::unexpected(std::string(std::strerror(errno)));
        return;
      }
    }
    installed = fds[0];
  });
  return installed;
}

int received_stop_signal() noexcept {
  return g_first.load();
}

}  // namespace platform::mcp
