#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>

#include "daemon/health.hpp"
#include "daemon/spawn.hpp"
#include "daemon/tcp.hpp"
#include "daemon_test_support.hpp"
#include "platform/text/utf8.hpp"

namespace {

using namespace rurezor::testing;
namespace spawn = rurezor::daemon::spawn;

// How long the client waits, shortened from the 10 s of a real client.
constexpr auto kWait = std::chrono::seconds(2);

// A program that takes the daemon's command line, stays alive and never
// publishes itself: the wait gives up after its time and leaves it running.
TEST(WaitDaemonReady, GivesUpAfterItsTime) {
  StateDir state("wait");
  ::setenv("ORVANDB_STATE_DIR", state.path().c_str(), 1);
  // The script's exec puts sleep in the shell's place under the same pid, so the liveness check
  // and the SIGKILL at the end reach the process that sleeps.
  const auto script = state.scratch() / "silent-daemon";
  { std::ofstream(script) << "#!/bin/sh\nexec sleep 60\n"; }
  ::chmod(script.c_str(), 0700);
  spawn::ClientSide client;
  client.executable = script;
  auto spawned = spawn::spawn_daemon(free_port(), client);
  ASSERT_TRUE(spawned) << spawned.error().message;
  const auto start = std::chrono::steady_clock::now();
  auto ready = spawn::wait_daemon_ready(*spawned, kWait);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(ready);
  EXPECT_TRUE(ready.error().is(std::errc::timed_out));
  // The number in the text comes from kWait, so changing that constant means changing this string
  // too.
  EXPECT_EQ(ready.error().message, "daemon did not become ready within 2 seconds");
  EXPECT_GE(waited, kWait);
  EXPECT_TRUE(process_alive(spawned->pid));
  ::kill(spawned->pid, SIGKILL);
  ::unsetenv("ORVANDB_STATE_DIR");
}

// An old daemon that says "STOPPING" but keeps answering PING.
TEST(AdoptDaemon, ReusesAnOldDaemonThatDoesNotStop) {
  namespace health = rurezor::daemon::health;
  namespace tcp = rurezor::daemon::tcp;
  auto listener = health::bind_health_listener(0);
  ASSERT_TRUE(listener);
  const auto port = listener->port;
  std::atomic<bool> done{false};
  std::atomic<int> stops{0};
  std::thread server([&] {
    while (!done) {
      // Polling in 50 ms steps lets the loop notice done without a further connection to wake it.
      pollfd p{listener->fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      rurezor::daemon::UniqueFd conn(::accept4(listener->fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) continue;
      auto line = tcp::read_line(conn.get(), 1s, 4096);
      if (!line) continue;
      auto command = platform::utf8::trim_white_space(*line);
      std::string reply = "ERR unknown command\n";
      if (command == "PING") reply = "PONG rurezor-ize 0.5.4\n";
      if (command == "STOP") {
        ++stops;
        reply = "STOPPING\n";
      }
      (void)tcp::write_all(conn.get(), reply);
    }
  });
  const rurezor::daemon::DaemonInfo old{4244, "127.0.0.1:9", port, "2026-01-02T03:04:05+00:00",
                                        "0.5.4"};
  const auto start = std::chrono::steady_clock::now();
  spawn::ClientSide client;
  client.replace_wait = kWait;
  auto got = spawn::adopt_daemon(old, client);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The thread is ended and joined before any assertion: an ASSERT that returned early would
  // destroy a joinable std::thread, which terminates the program.
  done = true;
  server.join();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, old);
  EXPECT_EQ(stops.load(), 1);
  // Together with the single STOP, this shows that the client asked once and then used up
  // replace_wait before settling for the old record.
  EXPECT_GE(waited, kWait);
}

}  // namespace
