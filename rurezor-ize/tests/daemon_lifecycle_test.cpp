/*
 * Runs the real program as child processes and checks a daemon from the moment it publishes its
 * discovery file to the moment that file is gone. The tests work in their own StateDir on a free
 * port and compare several views of the same daemon: the record in the discovery file, the answers
 * on the health port, the output of the status and stop commands, and the log text. Engine process
 * ids are taken while the daemon still runs, so that a test can check afterwards that the engine
 * ended too.
 */
#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "daemon/health.hpp"
#include "daemon/tcp.hpp"
#include "daemon_test_support.hpp"

namespace {

using namespace rurezor::testing;
namespace health = rurezor::daemon::health;
namespace tcp = rurezor::daemon::tcp;

// The text of the answer is not looked at; true says only that ping_daemon returned a value under
// its 300 ms limits.
bool answers_ping(std::uint16_t port) {
  return health::ping_daemon(port, 300ms, 300ms).has_value();
}

bool endpoint_accepts(const std::string& endpoint) {
  auto colon = endpoint.rfind(':');
  if (colon == std::string::npos) return false;
  auto port = static_cast<std::uint16_t>(std::stoi(endpoint.substr(colon + 1)));
  return tcp::connect_loopback(port, 500ms).has_value();
}

class DaemonLifecycle : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test tries to start a
  // program or an engine that was not named.
  void SetUp() override {
    ASSERT_FALSE(program_path().empty()) << "RUREZOR_BIN is not set";
    ASSERT_NE(std::getenv("ORVAND_PATH"), nullptr) << "ORVAND_PATH is not set";
  }
};

TEST_F(DaemonLifecycle, PublishesItselfAndRefusesASecondDaemonOnItsPort) {
  StateDir state("publish");
  const auto port = free_port();
  auto daemon = start_daemon(state, port);
  auto record = state.record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pid, static_cast<std::uint32_t>(daemon->pid()));
  EXPECT_EQ(record->health_port, port);
  EXPECT_EQ(record->version, "0.5.5");
  // The fraction is absent or has exactly 3, 6 or 9 digits: "05.120+00:00" matches, while
  // "05.12+00:00" or a closing "Z" does not.
  EXPECT_TRUE(std::regex_match(
      record->started_at,
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << record->started_at;
  EXPECT_TRUE(endpoint_accepts(record->orvand_endpoint)) << record->orvand_endpoint;
  EXPECT_TRUE(daemon->engine_pid().has_value());

  struct stat st {};
  ASSERT_EQ(::stat(state.discovery().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. The folder check below masks only
  // the group and other bits, so the owner's bits are left open there.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(state.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "state folder open to others";

  // The log is polled because its lines need not be there as soon as the record is. All four must
  // be found in the same reading of the log.
  EXPECT_TRUE(eventually(
      [&] {
        auto log = state.log_text();
        return log.find("daemon health listener bound port=" + std::to_string(port)) !=
                   std::string::npos &&
               log.find("orvand started endpoint=\"" + record->orvand_endpoint + "\"") !=
                   std::string::npos &&
               log.find("discovery file written path=\"" + state.discovery().string() + "\"") !=
                   std::string::npos &&
               log.find("idle shutdown disabled (daemon will stay resident)") != std::string::npos;
      },
      5s))
      << state.log_text();

  // Uses the same state folder and port as the running daemon, so a second start that went too far
  // could damage the first one's record.
  auto second = run_command(state, port, {"daemon", "--port", std::to_string(port)});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "Error: Another orvandb daemon is already running on port " +
                            std::to_string(port) +
                            ". Use `rurezor-ize daemon status` to check or `rurezor-ize daemon "
                            "stop` to stop it.\n");
  EXPECT_TRUE(daemon->running());
  EXPECT_TRUE(answers_ping(port));
  // The refused start must neither rewrite nor delete the discovery file, which still belongs to
  // the first daemon.
  EXPECT_EQ(state.record(), record);
}

TEST_F(DaemonLifecycle, StatusPrintsTheRecordAndStopEndsTheDaemon) {
  StateDir state("status-stop");
  const auto port = free_port();
  auto daemon = start_daemon(state, port, {"--idle-timeout", "600"});
  auto record = state.record();
  ASSERT_TRUE(record);
  // Built from the record and compared as a whole, so a change in the spacing or order of the
  // output fails the test.
  const std::string expected =
      "Daemon is running:\n  PID:            " + std::to_string(record->pid) +
      "\n  Orvand endpoint: " + record->orvand_endpoint +
      "\n  Health port:    " + std::to_string(port) + "\n  Started:        " + record->started_at +
      "\n  Version:        0.5.5\n";
  auto status = run_command(state, port, {"daemon", "status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, expected);
  EXPECT_EQ(status.err, "");
  // A --port given to status is not consulted.
  auto with_port = run_command(state, port, {"daemon", "--port", "1", "status"});
  EXPECT_EQ(with_port.status, 0);
  EXPECT_EQ(with_port.out, expected);
  // Without the discovery file the scan finds the daemon by its STATUS reply.
  std::filesystem::rename(state.discovery(), state.path() / "saved.json");
  auto scanned = run_command(state, port, {"daemon", "status"});
  EXPECT_EQ(scanned.out, expected);
  // The file has to be back before the stop below; otherwise the check that it is gone afterwards
  // would pass without the daemon having removed it.
  std::filesystem::rename(state.path() / "saved.json", state.discovery());

  const auto engine = daemon->engine_pid();
  ASSERT_TRUE(engine);
  auto stop = run_command(state, port, {"daemon", "stop"});
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.out, "Daemon responded: STOPPING\n");
  EXPECT_EQ(daemon->wait_exit(15s), 0) << daemon->err();
  EXPECT_FALSE(std::filesystem::exists(state.discovery()));
  EXPECT_FALSE(process_alive(*engine));
  EXPECT_FALSE(answers_ping(port));
  auto log = state.log_text();
  EXPECT_NE(log.find("shutting down daemon"), std::string::npos) << log;
  // A stop request and a signal both lead to "shutting down daemon"; the missing signal line shows
  // that the stop command took the first way.
  EXPECT_EQ(log.find("received shutdown signal"), std::string::npos) << log;
}

TEST_F(DaemonLifecycle, NoDaemonAndStaleDiscoveryFile) {
  StateDir state("none");
  const auto port = free_port();
  auto none = run_command(state, port, {"daemon", "status"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "No daemon is currently running.\n");
  auto stop = run_command(state, port, {"daemon", "stop"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.err, "No daemon is currently running.\n");
  auto stop_port = run_command(state, port, {"daemon", "--port", std::to_string(port), "stop"});
  EXPECT_EQ(stop_port.status, 1);
  // A search that may match only at position 0 tests for a prefix. The reason after the colon is
  // left open.
  EXPECT_EQ(stop_port.err.rfind(
                "No daemon running on port " + std::to_string(port) + " (or cannot connect): ", 0),
            0u)
      << stop_port.err;

  // A record whose daemon is gone: status deletes it.
  rurezor::daemon::DaemonInfo stale{999999, "127.0.0.1:1", port, "2026-01-01T00:00:00+00:00",
                                    "0.5.5"};
  // Nothing was started on the port this record names, so status has to report no daemon although
  // a well formed record exists.
  ASSERT_TRUE(rurezor::daemon::discovery::write_discovery_file(stale));
  auto stale_status = run_command(state, port, {"daemon", "status"});
  EXPECT_EQ(stale_status.status, 1);
  EXPECT_EQ(stale_status.err, "No daemon is currently running.\n");
  EXPECT_FALSE(std::filesystem::exists(state.discovery()));
}

TEST_F(DaemonLifecycle, InterruptAndTerminateEndInOrder) {
  // Both signals at once, on two daemons, to keep the test short.
  struct Run {
    int sig;
    // Members are destroyed in reverse order, so the daemon object goes before the state folder it
    // uses.
    std::unique_ptr<StateDir> state;
    std::unique_ptr<DaemonProcess> daemon;
    std::uint16_t port;
    std::optional<pid_t> engine;
  };
  std::vector<Run> runs;
  for (int sig : {SIGINT, SIGTERM}) {
    Run r{sig, std::make_unique<StateDir>("sig" + std::to_string(sig)), nullptr, free_port(), {}};
    r.daemon = start_daemon(*r.state, r.port);
    r.engine = r.daemon->engine_pid();
    ASSERT_TRUE(r.engine);
    runs.push_back(std::move(r));
  }
  // Both signals are sent before the first wait, so the two shutdowns overlap instead of adding
  // up.
  for (auto& r : runs) ::kill(r.daemon->pid(), r.sig);
  for (auto& r : runs) {
    SCOPED_TRACE(r.sig);
    EXPECT_EQ(r.daemon->wait_exit(15s), 0) << r.daemon->err();
    EXPECT_FALSE(std::filesystem::exists(r.state->discovery()));
    EXPECT_FALSE(process_alive(*r.engine));
    auto log = r.state->log_text();
    auto got = log.find("received shutdown signal");
    ASSERT_NE(got, std::string::npos) << log;
    // Searching from the signal line onwards checks the order as well: the shutdown must be logged
    // after the signal.
    EXPECT_NE(log.find("shutting down daemon", got), std::string::npos) << log;
    EXPECT_NE(log.find("health listener shut down"), std::string::npos) << log;
  }
}

TEST_F(DaemonLifecycle, PortFromTheFlagTheVariableOrTheSystem) {
  struct Case {
    const char* name;
    bool flag_zero;
  };
  for (const Case c : {Case{"--port 0 lets the system choose", true},
                       Case{"no --port takes ORVANDB_DAEMON_PORT", false}}) {
    SCOPED_TRACE(c.name);
    StateDir state(c.flag_zero ? "port0" : "portenv");
    const auto base = free_port();
    std::vector<std::string> args;
    if (c.flag_zero) args = {"--port", "0"};
    // With "--port 0" the port is unknown beforehand, so the test waits for the record and reads
    // the port from there.
    DaemonProcess daemon(state, args, state.env(base));
    ASSERT_TRUE(eventually([&] { return state.record().has_value(); }, 30s)) << daemon.err();
    const auto record = state.record();
    if (c.flag_zero) {
      EXPECT_NE(record->health_port, 0);
    } else {
      EXPECT_EQ(record->health_port, base);
    }
    EXPECT_TRUE(answers_ping(record->health_port));
    // The line break after the number keeps port 4321 from matching a logged 43210.
    EXPECT_NE(state.log_text().find("daemon health listener bound port=" +
                                    std::to_string(record->health_port) + "\n"),
              std::string::npos)
        << state.log_text();
    ::kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(daemon.wait_exit(15s), 0);
  }
}

TEST_F(DaemonLifecycle, MissingEngineFailsStartWithoutDiscoveryFile) {
  StateDir state("noengine");
  const auto port = free_port();
  // Both ORVAND_PATH and PATH lead nowhere, so an engine installed on the machine cannot be picked
  // up through PATH and let the start succeed.
  auto r = run_command(
      state, port, {"daemon", "--port", std::to_string(port)},
      {{"ORVAND_PATH", (state.scratch() / "no-such-orvand").string()}, {"PATH", "/nonexistent"}});
  EXPECT_EQ(r.status, 1);
  // The leading line break means that the error must start a line of its own after some earlier
  // output.
  EXPECT_NE(r.err.find("\nError: "), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(state.discovery()));
  EXPECT_FALSE(answers_ping(port));
}

}  // namespace
