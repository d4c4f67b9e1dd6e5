#include <gtest/gtest.h>

#include "daemon/health.hpp"
#include "daemon_test_support.hpp"

namespace {

using namespace rurezor::testing;
namespace health = rurezor::daemon::health;

// Two daemons with a 2 s idle time-out and an idle test every 4 s (10 s in
// real use), started together. Three seconds in (between the 2 s mark and the
// first idle test at 4 s) one gets PING and STATUS, the other a HEARTBEAT. The
// first ends at the 4 s test; the second is not idle long enough then and ends
// at the 8 s test.
TEST(DaemonIdle, OnlyHeartbeatKeepsTheDaemonAlive) {
  ASSERT_FALSE(program_path().empty()) << "RUREZOR_BIN is not set";
  ASSERT_NE(std::getenv("ORVAND_PATH"), nullptr) << "ORVAND_PATH is not set";
  StateDir pinged("idle-ping");
  StateDir beating("idle-beat");
  const auto p1 = free_port();
  const auto p2 = free_port();
  // The variable gives the time-out of the first; the flag wins over a bad
  // variable for the second.
  const auto env = [](const StateDir& state, std::uint16_t port, const char* idle_timeout) {
    auto e = state.env(port);
    e["ORVANDB_DAEMON_IDLE_TIMEOUT"] = idle_timeout;
    e["ORVANDB_DAEMON_IDLE_TICK_MS"] = "4000";
    return e;
  };
  DaemonProcess first(pinged, {"--port", std::to_string(p1)}, env(pinged, p1, "+2"));
  DaemonProcess second(beating, {"--port", std::to_string(p2), "--idle-timeout", "2"},
                       env(beating, p2, "junk"));
  // The heartbeat's timing counts against the second daemon's own clock.
  ASSERT_TRUE(eventually([&] { return beating.record().has_value(); }, 30s)) << second.err();
  const auto ready = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return pinged.record().has_value(); }, 5s)) << first.err();
  std::this_thread::sleep_until(ready + 3s);
  EXPECT_TRUE(health::send_health_command(p1, health::kPing, 1s, 1s));
  EXPECT_TRUE(health::send_health_command(p1, health::kStatus, 1s, 1s));
  auto beat = health::send_health_command(p2, health::kHeartbeat, 1s, 1s);
  ASSERT_TRUE(beat);
  EXPECT_EQ(*beat, "OK\n");

  // Ended by the first idle test, well before the second one at 8 s.
  EXPECT_EQ(first.wait_exit(4s), 0) << first.err();
  EXPECT_TRUE(second.running()) << "a heartbeat 1 s before the idle test did not count";
  EXPECT_EQ(second.wait_exit(10s), 0) << second.err();

  for (auto* s : {&pinged, &beating}) {
    EXPECT_FALSE(std::filesystem::exists(s->discovery()));
    const auto log = s->log_text();
    EXPECT_NE(log.find("idle shutdown enabled idle_timeout_secs=2"), std::string::npos) << log;
    auto reached = log.find("idle timeout reached, shutting down idle_secs=2");
    ASSERT_NE(reached, std::string::npos) << log;
    EXPECT_NE(log.find("shutting down daemon", reached), std::string::npos) << log;
  }
}

}  // namespace
