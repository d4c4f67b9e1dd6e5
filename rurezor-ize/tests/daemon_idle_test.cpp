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
  // Each daemon's timing counts against its own clock, which starts when it
  // publishes itself (under load the two may start seconds apart).
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> ready1, ready2;
  ASSERT_TRUE(eventually(
      [&] {
        if (!ready1 && pinged.record()) ready1 = Clock::now();
        if (!ready2 && beating.record()) ready2 = Clock::now();
        return ready1 && ready2;
      },
      30s))
      << first.err() << second.err();
  const auto ping_first = [&] {
    std::this_thread::sleep_until(*ready1 + 3s);
    EXPECT_TRUE(health::send_health_command(p1, health::kPing, 1s, 1s));
    EXPECT_TRUE(health::send_health_command(p1, health::kStatus, 1s, 1s));
  };
  const auto beat_second = [&] {
    std::this_thread::sleep_until(*ready2 + 3s);
    auto beat = health::send_health_command(p2, health::kHeartbeat, 1s, 1s);
    ASSERT_TRUE(beat);
    EXPECT_EQ(*beat, "OK\n");
  };
  if (*ready1 <= *ready2) {
    ping_first();
    beat_second();
  } else {
    beat_second();
    ping_first();
  }

  // Ended by its first idle test at 4 s, well before the second one at 8 s.
  const auto left = [](Clock::time_point until) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  };
  EXPECT_EQ(first.wait_exit(left(*ready1 + 7s)), 0) << first.err();
  // Past its first idle test, before its second.
  std::this_thread::sleep_until(*ready2 + 6s);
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
