/*
 * Kills or freezes the engine process under a running daemon and checks whether the daemon
 * replaces it, leaves it alone or gives up. The scenarios are plain functions with their own state
 * folder and port, handed to run_in_parallel by the one test at the end. They tell a new engine
 * from the old one by its endpoint: next_record waits until the discovery file shows a different
 * one.
 */
#include <gtest/gtest.h>

#include "daemon/health.hpp"
#include "daemon/tcp.hpp"
#include "daemon_test_support.hpp"

namespace {

using namespace rurezor::testing;
namespace health = rurezor::daemon::health;

// Waits for the daemon to publish an endpoint other than `old`.
std::optional<rurezor::daemon::DaemonInfo> next_record(const StateDir& state,
                                                       const std::string& old) {
  // Filled by reference from inside the polling, so the last record read is still here when the
  // wait ends, whether or not it timed out.
  std::optional<rurezor::daemon::DaemonInfo> seen;
  eventually(
      [&] {
        seen = state.record();
        return seen && seen->orvand_endpoint != old;
      },
      20s);
  // After a time-out the old record may still be in place, and it must not pass for a new one. If
  // no record could be read, the empty value is returned as it is.
  if (seen && seen->orvand_endpoint == old) return std::nullopt;
  return seen;
}

// Returns void because the fatal ASSERT macros leave the function with a plain return.
void killed_engine_is_replaced() {
  StateDir state("kill");
  const auto port = free_port();
  auto daemon = start_daemon(state, port);
  auto before = state.record();
  ASSERT_TRUE(before);
  auto engine = daemon->engine_pid();
  ASSERT_TRUE(engine);
  ::kill(*engine, SIGKILL);
  auto after = next_record(state, before->orvand_endpoint);
  ASSERT_TRUE(after) << state.log_text();
  // The same process id and start time show that the daemon itself lived on and only its engine
  // changed.
  EXPECT_EQ(after->pid, before->pid);
  EXPECT_EQ(after->started_at, before->started_at);
  EXPECT_EQ(after->health_port, port);
  // The STATUS reply shows the same new record.
  auto status = health::send_health_command(port, health::kStatus, 1s, 1s);
  ASSERT_TRUE(status);
  EXPECT_EQ(rurezor::daemon::DaemonInfo::parse(*status), after);
  auto engine_now = daemon->engine_pid();
  ASSERT_TRUE(engine_now);
  EXPECT_NE(*engine_now, *engine);
  EXPECT_TRUE(eventually(
      [&] {
        return state.log_text().find("orvand restarted endpoint=\"" + after->orvand_endpoint +
                                     "\"") != std::string::npos;
      },
      5s))
      << state.log_text();
  EXPECT_TRUE(daemon->running());
}

// A session's report makes the daemon look at its engine at once; only an
// engine that does not answer is replaced. A session that could not connect
// is no reason to replace one that answers: every other session's tables
// live in it.
void reports_replace_only_an_engine_that_does_not_answer() {
  struct Case {
    const char* name;
    bool silenced;  // alive to the process table, silent on its socket
    int reports;
  };
  for (const Case c : {Case{"answering, two reports", false, 2}, Case{"silenced", true, 1}}) {
    SCOPED_TRACE(c.name);
    StateDir state(c.silenced ? "hung" : "report");
    const auto port = free_port();
    auto daemon = start_daemon(state, port);
    auto before = state.record();
    ASSERT_TRUE(before);
    auto engine = daemon->engine_pid();
    ASSERT_TRUE(engine);
    // A stopped process still exists, so looking at its process id would show nothing wrong; only
    // a missing answer gives it away.
    if (c.silenced) ::kill(*engine, SIGSTOP);
    for (int i = 0; i < c.reports; ++i) {
      auto reply = health::send_health_command(port, health::kReportOrvandError, 1s, 1s);
      ASSERT_TRUE(reply);
      EXPECT_EQ(*reply, "OK\n");
    }
    if (c.silenced) {
      auto after = next_record(state, before->orvand_endpoint);
      ASSERT_TRUE(after) << state.log_text();
      // A stopped process does not act on SIGTERM until it is continued, so the old engine can be
      // gone only if it was ended by force.
      EXPECT_FALSE(process_alive(*engine));
      // The new record is written before the restart is logged.
      EXPECT_TRUE(eventually(
          [&] { return count_of(state.log_text(), "orvand restarted endpoint=") >= 1; }, 5s))
          << state.log_text();
      EXPECT_EQ(count_of(state.log_text(), "orvand restarted endpoint="), 1u) << state.log_text();
      continue;
    }
    EXPECT_TRUE(eventually(
        [&] {
          return state.log_text().find("orvand reported failing but answers") != std::string::npos;
        },
        10s))
        << state.log_text();
    // A little over two liveness ticks, so a restart wrongly put off to a later tick would still
    // show in the checks below.
    std::this_thread::sleep_for(2 * kLivenessTick + kLivenessTick / 5);
    EXPECT_EQ(state.record(), before);
    EXPECT_TRUE(process_alive(*engine));
    EXPECT_EQ(count_of(state.log_text(), "orvand restarted endpoint="), 0u) << state.log_text();
  }
}

void fourth_restart_within_a_minute_ends_the_daemon() {
  StateDir state("limit");
  const auto port = free_port();
  auto daemon = start_daemon(state, port);
  auto record = state.record();
  ASSERT_TRUE(record);
  // Uses up the three restarts allowed within 60 s. The engine's process id is read anew each
  // round, since each restart brings a new process.
  for (int restart = 1; restart <= 3; ++restart) {
    SCOPED_TRACE(restart);
    auto engine = daemon->engine_pid();
    ASSERT_TRUE(engine);
    ::kill(*engine, SIGKILL);
    auto next = next_record(state, record->orvand_endpoint);
    ASSERT_TRUE(next) << state.log_text();
    // Without this step the next round would compare against an outdated endpoint, and next_record
    // would return at once with the record of the engine just killed.
    record = next;
  }
  auto engine = daemon->engine_pid();
  ASSERT_TRUE(engine);
  ::kill(*engine, SIGKILL);
  // An engine that keeps dying is a failure, and the exit status says so.
  EXPECT_EQ(daemon->wait_exit(20s), 1) << state.log_text();
  const std::string last =
      "Error: orvand restart limit exceeded (3 restart attempts within 60 s)\n";
  const auto err = daemon->err();
  // Tests that the error output ends with this line. The size is compared first because the
  // subtraction would wrap round on shorter output.
  EXPECT_TRUE(err.size() >= last.size() &&
              err.compare(err.size() - last.size(), last.size(), last) == 0)
      << err;
  EXPECT_FALSE(std::filesystem::exists(state.discovery()));
  const auto log = state.log_text();
  auto limit =
      log.find("orvand restart limit exceeded — daemon shutting down limit=3 window_secs=60");
  ASSERT_NE(limit, std::string::npos) << log;
  EXPECT_NE(log.find("shutting down daemon", limit), std::string::npos) << log;
  // The fourth attempt is refused before an engine comes up, so exactly three restarts are logged.
  EXPECT_EQ(count_of(log, "orvand restarted endpoint="), 3u) << log;
  EXPECT_TRUE(children_named(daemon->pid(), "orvand").empty());
}

TEST(DaemonSupervision, RestartsTheEngineServer) {
  ASSERT_FALSE(program_path().empty()) << "RUREZOR_BIN is not set";
  ASSERT_NE(std::getenv("ORVAND_PATH"), nullptr) << "ORVAND_PATH is not set";
  // Each scenario spends most of its time waiting for ticks and restarts, so running them side by
  // side shortens the test.
  run_in_parallel({{"killed engine is replaced at the next tick", killed_engine_is_replaced},
                   {"reports replace only an engine that does not answer",
                    reports_replace_only_an_engine_that_does_not_answer},
                   {"the fourth restart within 60 s ends the daemon",
                    fourth_restart_within_a_minute_ends_the_daemon}});
}

}  // namespace
