/*
 * Waits for a reason to stop, then takes the servers and the engine down against a clock. Signals
 * reach the waiting thread as bytes in a pipe, so a single `poll` covers them, the failure
 * descriptor and the lifeline. `install_signals` must run before `wait_for_stop`, which reads that
 * pipe. Two limits bound the end: one for the wire sessions and a later one for the whole process.
 */
#include "main/shutdown.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "process/log.hpp"

namespace orvand::run {
namespace {

using Clock = std::chrono::steady_clock;

int g_signal_pipe[2] = {-1, -1};

// Restricted to `write`, which is async-signal-safe; logging here could deadlock on a lock the
// interrupted thread holds. If the pipe is full the byte is dropped, which does no harm since
// earlier bytes already wake the poll.
void on_signal(int sig) {
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &b, 1);
}

const char* reason_name(StopReason reason) {
  switch (reason) {
    case StopReason::Callback:
      return "callback";
    case StopReason::Signal:
      return "signal";
    case StopReason::EngineFailure:
      return "engine-failure";
  }
  return "signal";
}

}  // namespace

void install_signals() {
  ::signal(SIGPIPE, SIG_IGN);
  // The pipe has to exist before the handlers that write to it. If it can't be made, the three
  // signals keep their previous behaviour.
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);
}

StopReason wait_for_stop(int callback_fd, int failure_fd) {
  std::vector<pollfd> fds;
  // Slots 0 and 1 are fixed and the lifeline is slot 2 if present. The checks below follow that
  // order, so a signal wins over a failure seen in the same round.
  fds.push_back(pollfd{g_signal_pipe[0], POLLIN, 0});
  fds.push_back(pollfd{failure_fd, POLLIN, 0});
  if (callback_fd >= 0) fds.push_back(pollfd{callback_fd, POLLIN, 0});
  while (true) {
    for (auto& f : fds) f.revents = 0;
    int rc = ::poll(fds.data(), fds.size(), -1);
    if (rc < 0) {
      // `SA_RESTART` doesn't restart `poll`; the next round finds the byte the handler wrote.
      if (errno == EINTR) continue;
      return StopReason::Signal;
    }
    if (fds[0].revents) {
      unsigned char sig = 0;
      [[maybe_unused]] auto n = ::read(g_signal_pipe[0], &sig, 1);
      process::log_info("signal", {{"signal", static_cast<int>(sig)}});
      return StopReason::Signal;
    }
    if (fds[1].revents) return StopReason::EngineFailure;
    // EOF, an error or any byte on the lifeline.
    if (fds.size() > 2 && fds[2].revents) return StopReason::Callback;
  }
}

int shut_down(StopReason reason, Running running) {
  server::Server* wire_server = running.wire_server.get();
  // Settled before the watchdog copies it, so each way out gives the same code. A wire server that
  // has failed makes it 1 even if a signal was the reason noticed.
  const int code =
      reason == StopReason::EngineFailure || (wire_server && wire_server->failed()) ? 1 : 0;
  auto t0 = Clock::now();
  process::log_info("shutdown", {{"reason", reason_name(reason)}});
  // Whatever hangs, the process is gone before its owner kills it.
  std::thread([code]() noexcept {
    // Longer than the session limit of 1800 ms, so it only matters when something else blocks. If
    // `main` returns earlier, the process ends and takes this detached thread with it.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    try {
      process::log_warn("shutdown-watchdog");
      process::Log::flush();
    } catch (...) {
      // No memory for the line: the exit matters more.
    }
    ::_exit(code);
  }).detach();

  std::error_code ec;
  if (wire_server) wire_server->begin_shutdown();
  for (auto& g : running.grpc_servers) g->shutdown(std::chrono::milliseconds(500));
  running.grpc_servers.clear();
  // The deadline counts from `t0`, so time spent stopping gRPC servers is taken from the sessions'
  // share: after 500 ms there, 1300 ms remain.
  bool all_ended =
      !wire_server || wire_server->wait_for_sessions(t0 + std::chrono::milliseconds(1800));
  if (!all_ended) {
    // Sessions still running may be using the server, router and engine, so none is destroyed.
    // `_exit` skips destructors and exit handlers, hence the explicit flush and removal.
    process::log_warn("shutdown-sessions-left");
    process::Log::flush();
    std::filesystem::remove_all(running.temp_directory, ec);
    ::_exit(code);
  }
  // Users go before what they use: server, router, then engine. The temporary directory is removed
  // once the engine has closed.
  running.wire_server.reset();
  running.router.reset();
  running.engine->close();
  std::filesystem::remove_all(running.temp_directory, ec);
  process::log_info(
      "shutdown-complete",
      {{"ms", std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()}});
  process::Log::flush();
  return code;
}

}  // namespace orvand::run
