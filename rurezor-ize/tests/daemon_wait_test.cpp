#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "daemon/spawn.hpp"
#include "daemon_test_support.hpp"

namespace {

using namespace rurezor::testing;
namespace spawn = rurezor::daemon::spawn;

// A program that takes the daemon's command line, stays alive and never
// publishes itself: the wait gives up after ten seconds and leaves it running.
TEST(WaitDaemonReady, GivesUpAfterTenSeconds) {
  StateDir state("wait");
  ::setenv("ORVANDB_STATE_DIR", state.path().c_str(), 1);
  const auto script = state.scratch() / "silent-daemon";
  { std::ofstream(script) << "#!/bin/sh\nexec sleep 60\n"; }
  ::chmod(script.c_str(), 0700);
  spawn::ClientSide client;
  client.executable = script;
  auto spawned = spawn::spawn_daemon(free_port(), client);
  ASSERT_TRUE(spawned) << spawned.error().message;
  const auto start = std::chrono::steady_clock::now();
  auto ready = spawn::wait_daemon_ready(*spawned);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(ready);
  EXPECT_TRUE(ready.error().is(std::errc::timed_out));
  EXPECT_EQ(ready.error().message, "daemon did not become ready within 10 seconds");
  EXPECT_GE(waited, std::chrono::seconds(10));
  EXPECT_TRUE(process_alive(spawned->pid));
  ::kill(spawned->pid, SIGKILL);
  ::unsetenv("ORVANDB_STATE_DIR");
}

}  // namespace
