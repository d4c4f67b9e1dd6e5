#include "daemon/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "daemon/health.hpp"
#include "daemon/tcp.hpp"
#include "daemon/unique_fd.hpp"
#include "platform/log/log.hpp"
#include "platform/semver/version.hpp"

namespace rurezor::daemon::spawn {
namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> logger() {
  static auto log = platform::log::get("orvandb_mcp::daemon::spawn");
  return log;
}

void stop_quietly(std::uint16_t port) {
  (void)health::send_health_command(port, health::kStop, kReplaceStopConnect, kReplaceStopRead);
}

bool answers_ping(std::uint16_t port) {
  return health::ping_daemon(port, kGonePing, kGonePing).has_value();
}

// The daemon is not our child, so it is never reaped here: it counts as ended
// once it is gone or only a zombie waiting for its new parent.
bool process_ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool port_accepts(std::uint16_t port) {
  return tcp::connect_loopback(port, std::chrono::milliseconds(200)).has_value();
}

// Runs in the forked daemon before exec: only async-signal-safe calls.
[[noreturn]] void exec_daemon(const char* exe, char* const argv[], int null_fd) {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  if (::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0) ::_exit(126);
  // Whatever else is open here (a descriptor someone forgot to mark
  // close-on-exec) must not outlive the session in the daemon.
  if (::close_range(3, ~0U, 0) != 0) {
    for (int fd = 3; fd < 65536; ++fd) ::close(fd);
  }
  ::execv(exe, argv);
  ::_exit(127);
}

}  // namespace

bool client_is_newer(std::string_view client_version, std::string_view daemon_version) {
  return platform::semver::is_newer(client_version, daemon_version);
}

std::expected<SpawnedDaemon, IoError> spawn_daemon(std::uint16_t port, const ClientSide& client) {
  std::filesystem::path exe;
  if (client.executable) {
    exe = *client.executable;
  } else {
    std::error_code ec;
    exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(IoError{ec, ec.message()});
  }
  std::string exe_text = exe.string();
  std::string port_text = std::to_string(port);
  std::string a1 = "daemon", a2 = "--port";
  char* argv[] = {exe_text.data(), a1.data(), a2.data(), port_text.data(), nullptr};

  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.valid()) return std::unexpected(IoError::from_errno(errno, "/dev/null"));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
  UniqueFd pid_in(fds[0]);
  UniqueFd pid_out(fds[1]);

  // Two forks: the middle process starts a new session and leaves at once, so
  // the daemon belongs to no terminal, is not our child and is reaped by the
  // system when it ends.
  const pid_t middle = ::fork();
  if (middle < 0) return std::unexpected(IoError::from_errno(errno, "fork"));
  if (middle == 0) {
    if (::setsid() < 0) ::_exit(1);
    const pid_t daemon = ::fork();
    if (daemon < 0) ::_exit(1);
    if (daemon == 0) exec_daemon(exe_text.c_str(), argv, null_fd.get());
    const char* p = reinterpret_cast<const char*>(&daemon);
    std::size_t left = sizeof daemon;
    while (left > 0) {
      ssize_t n = ::write(pid_out.get(), p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(1);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  pid_out = UniqueFd();
  pid_t daemon = -1;
  std::size_t got = 0;
  char* p = reinterpret_cast<char*>(&daemon);
  while (got < sizeof daemon) {
    ssize_t n = ::read(pid_in.get(), p + got, sizeof daemon - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != sizeof daemon || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(IoError::other("the daemon process could not be created"));
  }
  logger()->info("daemon process spawned pid={}", daemon);
  return SpawnedDaemon{daemon, port};
}

namespace {

// Wakes a waiter when a file in the state folder is written or renamed into
// place (the discovery file is), so readiness is seen when it happens rather
// than at the next poll. Without the watch, waiting is plain sleeping.
class StateDirWatch {
 public:
  StateDirWatch() {
    auto dir = discovery::state_dir();
    if (!dir) return;
    fd_ = UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (fd_.get() < 0) return;
    if (::inotify_add_watch(fd_.get(), dir->c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
      fd_ = UniqueFd();
    }
  }

  // Returns after `period` or at the first change in the folder.
  void wait(std::chrono::milliseconds period) {
    if (fd_.get() < 0) {
      std::this_thread::sleep_for(period);
      return;
    }
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(period.count())) > 0) {
      alignas(inotify_event) char events[4096];
      while (::read(fd_.get(), events, sizeof events) > 0) {
      }
    }
  }

 private:
  UniqueFd fd_;
};

}  // namespace

std::expected<DaemonInfo, IoError> wait_daemon_ready(std::optional<SpawnedDaemon> spawned,
                                                     std::chrono::seconds limit) {
  const auto start = Clock::now();
  // Watching starts before the first look, so a file written in between wakes the wait.
  StateDirWatch watch;
  while (true) {
    if (auto live = discovery::read_live_daemon()) {
      logger()->info("daemon is ready endpoint={:?}", live->orvand_endpoint);
      return *live;
    }
    if (std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start) >= limit) {
      return std::unexpected(IoError::timed_out(
          fmt::format("daemon did not become ready within {} seconds", limit.count())));
    }
    if (spawned && process_ended(spawned->pid) && !port_accepts(spawned->port)) {
      return std::unexpected(IoError::other(fmt::format(
          "daemon process {} ended before it became ready (see its log in the state directory)",
          spawned->pid)));
    }
    watch.wait(kPollPeriod);
  }
}

std::expected<DaemonInfo, IoError> adopt_daemon(const DaemonInfo& daemon,
                                                const ClientSide& client) {
  const std::uint16_t port = daemon.health_port;
  if (!client_is_newer(client.client_version, daemon.version)) {
    const bool readable = platform::semver::Version::parse(client.client_version) &&
                          platform::semver::Version::parse(daemon.version);
    logger()->debug(
        "reusing existing daemon daemon_version={:?} client_version={:?} port={} reason={:?}",
        daemon.version, client.client_version, port,
        readable ? "client not newer" : "version unparseable");
    return daemon;
  }

  logger()->info(
      "newer MCP client taking over older daemon daemon_version={:?} "
      "client_version={:?} port={}",
      daemon.version, client.client_version, port);
  stop_quietly(port);
  const auto deadline = Clock::now() + client.replace_wait;
  while (answers_ping(port)) {
    if (Clock::now() >= deadline) {
      logger()->warn("old daemon did not stop within timeout, reusing it port={} timeout_secs={}",
                     port, client.replace_wait.count());
      return daemon;
    }
    std::this_thread::sleep_for(kPollPeriod);
  }
  // The old daemon no longer answers: its record goes now, whether or not
  // its process id has been given to another process meanwhile, so that the
  // new daemon on the same port is never read back through the old record.
  discovery::remove_discovery_file_of(daemon);
  // Another client may already have put a daemon of its own on the port.
  if (auto live = discovery::read_live_daemon(); live && live->health_port == port) return *live;
  auto spawned = spawn_daemon(port, client);
  if (!spawned) return std::unexpected(spawned.error());
  return wait_daemon_ready(*spawned, client.ready_wait);
}

std::expected<DaemonInfo, IoError> ensure_daemon(std::uint16_t preferred_port, std::uint16_t count,
                                                 const ClientSide& client) {
  // A state folder that is not this user's own is not used: the session
  // runs its own engine instead.
  if (auto dir = discovery::state_dir(); dir) {
    if (auto own = discovery::check_state_dir(*dir); !own) return std::unexpected(own.error());
  }
  if (auto live = discovery::read_live_daemon()) return adopt_daemon(*live, client);

  auto scan = discovery::scan_daemon_ports(preferred_port, count);
  if (auto* found = std::get_if<discovery::Found>(&scan)) return adopt_daemon(found->info, client);
  if (!std::holds_alternative<discovery::FreePort>(scan)) {
    const unsigned last = std::min<unsigned>(65535u, unsigned{preferred_port} + count);
    return std::unexpected(
        IoError{std::make_error_code(std::errc::address_in_use),
                fmt::format("no free orvandb daemon port in {}..{}", preferred_port, last)});
  }
  const std::uint16_t free_port = std::get<discovery::FreePort>(scan).port;
  logger()->info("no running daemon detected, spawning on free port port={}", free_port);
  auto spawned = spawn_daemon(free_port, client);
  if (!spawned) return std::unexpected(spawned.error());
  auto ready = wait_daemon_ready(*spawned, client.ready_wait);
  if (!ready) return std::unexpected(ready.error());

  // Two sessions racing may have put daemons on two ports: the lower one wins.
  if (ready->health_port > preferred_port) {
    auto below = discovery::scan_daemon_ports(
        preferred_port, static_cast<std::uint16_t>(ready->health_port - preferred_port));
    if (auto* lower = std::get_if<discovery::Found>(&below)) {
      logger()->debug(
          "found lower-port daemon from concurrent spawn; stopping off-base daemon "
          "prefer_port={} stop_port={}",
          lower->info.health_port, ready->health_port);
      stop_quietly(ready->health_port);
      return lower->info;
    }
  }
  return *ready;
}

}  // namespace rurezor::daemon::spawn
