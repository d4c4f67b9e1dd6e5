/*
 * Runs `ensure_daemon` and whole program sessions against real processes, sockets and `/proc`, so
 * the tests need Linux. The fixture points the environment at a fresh state folder, spawned
 * daemons inherit it, and the tests compare what a client returns with the record found there.
 * Where a real daemon would not do, a fake health server, a foreign program or a silent listener
 * holds the port instead. A daemon that a test starts goes to `track`, so that TearDown can end
 * it. The environment belongs to the whole process, so two of these tests cannot run at once
 * within it.
 */
#include <fcntl.h>
#include <signal.h>

#include <gtest/gtest.h>

#include "daemon/discovery.hpp"
#include "daemon/health.hpp"
#include "daemon/spawn.hpp"
#include "daemon_test_support.hpp"
#include "test_health_server.hpp"

namespace {

using namespace rurezor::testing;
using rurezor::daemon::DaemonInfo;
namespace spawn = rurezor::daemon::spawn;
namespace discovery = rurezor::daemon::discovery;
namespace health = rurezor::daemon::health;

// Each test points this process (and every daemon it spawns) at its own state
// folder; spawned daemons end by themselves should a test stop early.
class DaemonClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT here skips the test's body, but TearDown still runs; it copes because
    // `pids_` is then empty.
    ASSERT_FALSE(program_path().empty()) << "RUREZOR_BIN is not set";
    ASSERT_NE(std::getenv("ORVAND_PATH"), nullptr) << "ORVAND_PATH is not set";
    state_ = std::make_unique<StateDir>(
        std::string("client-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ::setenv("ORVANDB_STATE_DIR", state_->path().c_str(), 1);
    ::setenv("ORVANDB_DAEMON_IDLE_TIMEOUT", "120", 1);
    // A STOP takes effect at the daemon's next liveness tick.
    ::setenv("ORVANDB_DAEMON_LIVENESS_TICK_MS", std::to_string(kLivenessTick.count()).c_str(), 1);
    // Daemons are to be started from the program under test; the running process is the test
    // binary.
    client_.executable = program_path();
  }
  void TearDown() override {
    // SIGTERM ends a daemon at once; a STOP would wait for the next tick.
    for (auto pid : pids_) ::kill(pid, SIGTERM);
    // Waiting begins only once all the daemons have been signalled, so they shut down side by
    // side. One that outlives its 15 seconds is killed outright, or it could hold its port into
    // later tests.
    for (auto pid : pids_) {
      eventually([&] { return !process_alive(pid); }, 15s);
      if (process_alive(pid)) ::kill(pid, SIGKILL);
    }
    ::unsetenv("ORVANDB_STATE_DIR");
    ::unsetenv("ORVANDB_DAEMON_IDLE_TIMEOUT");
    ::unsetenv("ORVANDB_DAEMON_LIVENESS_TICK_MS");
  }
  // Call this as soon as the daemon is known and before further ASSERTs: one that fails leaves the
  // test, and TearDown ends only the ids kept here.
  void track(const DaemonInfo& d) { pids_.push_back(static_cast<pid_t>(d.pid)); }

  std::unique_ptr<StateDir> state_;
  spawn::ClientSide client_;
  std::vector<pid_t> pids_;
};

// Gives an empty string when the link cannot be read, as for a closed descriptor or a process that
// has gone; the error code keeps `read_symlink` from throwing.
std::string fd_target(pid_t pid, int fd) {
  std::error_code ec;
  auto t = std::filesystem::read_symlink(
      "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
  return ec ? std::string() : t.string();
}

// Finds the line that starts with the name and a colon, and drops the blanks before its value:
// "PPid:\t1" gives "1" for `PPid`. Anchoring the match at the line's start keeps `Pid` from
// matching that same line. A missing field or process gives an empty string.
std::string status_field(pid_t pid, const std::string& name) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      auto v = line.substr(name.size() + 1);
      return v.substr(v.find_first_not_of(" \t"));
    }
  }
  return {};
}

TEST_F(DaemonClient, SpawnsADetachedDaemonAndReusesIt) {
  const auto port = free_port();
  // A descriptor left open across exec by mistake must not reach the daemon.
  rurezor::daemon::UniqueFd leaky(::open("/dev/zero", O_RDONLY));
  ASSERT_TRUE(leaky.valid());
  // The spawning thread blocks SIGTERM, as the runtime's threads do.
  std::expected<DaemonInfo, rurezor::daemon::IoError> first =
      std::unexpected(rurezor::daemon::IoError::other("not run"));
  // A signal mask belongs to one thread and is inherited through fork and exec. A thread of its
  // own keeps the blocking away from the rest of the test, and joining it makes `first` ready to
  // read. `first` starts as an error, so a call that never ran cannot pass.
  std::thread([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    first = spawn::ensure_daemon(port, 1, client_);
  }).join();
  ASSERT_TRUE(first) << first.error().message;
  track(*first);
  const auto pid = static_cast<pid_t>(first->pid);
  EXPECT_EQ(first->health_port, port);
  EXPECT_EQ(first->version, "0.5.5");
  EXPECT_EQ(state_->record(), *first);

  EXPECT_NE(::getppid(), pid);
  // A child of this process would stay a zombie after its end until someone waited for it. A
  // session of its own keeps a hangup or an interrupt from our terminal away from the daemon.
  EXPECT_NE(std::stol(status_field(pid, "PPid")), ::getpid()) << "the daemon is our child";
  EXPECT_NE(::getsid(pid), ::getsid(0)) << "the daemon shares our session";
  for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(fd_target(pid, fd), "/dev/null") << fd;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    EXPECT_NE(std::filesystem::read_symlink(e.path(), ec), "/dev/zero") << e.path();
  }
  // The field is a hexadecimal mask with one bit for each signal. Had the spawner's mask come
  // through, SIGINT (2) and SIGTERM (15) would set bits 1 and 14 and the text would end in 4002.
  EXPECT_EQ(status_field(pid, "SigBlk"), "0000000000000000");

  // With a daemon already answering on the port, the same call must hand back its record and start
  // nothing.
  auto second = spawn::ensure_daemon(port, 1, client_);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, *first);

  // The daemon answers SIGTERM although its spawner blocked it.
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, 15s));
  // Ending on SIGTERM must also remove the record, or later clients would read the address of a
  // dead daemon.
  EXPECT_FALSE(std::filesystem::exists(state_->discovery()));
}

TEST_F(DaemonClient, ReplacesOlderDaemonsAndKeepsEqualOrNewerOnes) {
  struct Case {
    const char* version;
    bool replaced;
  };
  // Only a version that ranks below the client's 0.5.5 is replaced. A pre-release such as
  // 0.5.5-rc.1 ranks below its release, while build metadata such as +build7 does not count. Text
  // that is no plain version, be it "dev", empty or "v0.5.4" with its leading letter, leaves the
  // daemon in place, even where it looks older.
  const Case cases[] = {
      {"0.5.5", false}, {"0.6.0", false},  {"0.5.5+build7", false}, {"dev", false},
      {"", false},      {"v0.5.4", false}, {"0.5.4", true},         {"0.5.5-rc.1", true},
  };
  // The fake's record names a process that lives (this one), as an old
  // daemon's id given to another process would: its record must still go
  // once it stops answering, or the new daemon on its port is read back
  // through it.
  const auto fake_pid = static_cast<std::uint32_t>(::getpid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto fake = std::make_unique<TestHealthServer>(
        DaemonInfo{fake_pid, "127.0.0.1:9", 0, "2026-01-02T03:04:05+00:00", c.version});
    const auto port = fake->port();
    // Taken from the server once it is running, not from the literal above, whose port is 0, so
    // that the file and the server's own answers agree.
    const auto published = fake->info().get();
    ASSERT_TRUE(discovery::write_discovery_file(published));
    auto got = spawn::ensure_daemon(port, 1, client_);
    ASSERT_TRUE(got) << got.error().message;
    if (!c.replaced) {
      EXPECT_EQ(*got, published);
      EXPECT_FALSE(fake->state().is_stop_requested());
      continue;
    }
    track(*got);
    // The old daemon has to be stopped through its health server. Its record names this very
    // process, so a client that signalled the recorded id would hit the test.
    EXPECT_TRUE(fake->state().is_stop_requested());
    EXPECT_EQ(got->health_port, port);
    EXPECT_EQ(got->version, "0.5.5");
    EXPECT_NE(got->pid, fake_pid);
    EXPECT_TRUE(process_alive(static_cast<pid_t>(got->pid)));
    EXPECT_EQ(state_->record(), *got);
    fake.reset();
    ::kill(static_cast<pid_t>(got->pid), SIGTERM);
    // The cases share one state folder, so this daemon must be gone before the next case publishes
    // its own record there.
    EXPECT_TRUE(eventually([&] { return !process_alive(static_cast<pid_t>(got->pid)); }, 15s));
  }
}

TEST_F(DaemonClient, SkipsAPortHeldByAnotherProgram) {
  auto [port, foreign] = foreign_then_free();
  ASSERT_TRUE(foreign) << "no two adjacent free ports";
  // With a count of 2 the client may try `port` and `port + 1`. The first is held by something
  // that does not answer as a daemon, so the new daemon has to come up on the second.
  auto got = spawn::ensure_daemon(port, 2, client_);
  ASSERT_TRUE(got) << got.error().message;
  track(*got);
  EXPECT_EQ(got->health_port, port + 1);
}

TEST_F(DaemonClient, NoFreePortIsAnAddressInUseError) {
  auto [port, foreign] = foreign_then_free();
  ASSERT_TRUE(foreign);
  auto got = spawn::ensure_daemon(port, 1, client_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(std::errc::address_in_use));
  // The range's upper end is exclusive: with a count of 1 and port 7000 the text reads 7000..7001,
  // though only 7000 was open to the client.
  EXPECT_EQ(got.error().message, "no free orvandb daemon port in " + std::to_string(port) + ".." +
                                     std::to_string(port + 1));
  EXPECT_FALSE(std::filesystem::exists(state_->discovery()));
}

TEST_F(DaemonClient, LowerPortWinsAfterARace) {
  // Another session's daemon holds the lower port but does not answer yet, so
  // this client spawns one on the next port; once that one is ready, the lower
  // daemon answers, and the client stops its own daemon and uses the lower one.
  auto [port, foreign] = foreign_then_free();
  ASSERT_TRUE(foreign);
  foreign.reset();
  // The listener is bound but nobody accepts yet: the port is taken, and a client that connects
  // gets no answer until the thread below starts the accept loop.
  auto listener = health::bind_health_listener(port);
  ASSERT_TRUE(listener);
  auto lower_state = rurezor::daemon::HealthState::make();
  const DaemonInfo lower{4243, "127.0.0.1:9", port, "2026-01-02T03:04:05+00:00", "0.5.5"};
  auto lower_info = std::make_shared<rurezor::daemon::SharedDaemonInfo>(lower);
  std::optional<DaemonInfo> spawned;
  std::thread late_daemon([&] {
    // The record's appearance is the sign that the client's own daemon is up. Answering sooner
    // could let the client find the lower daemon at once and never spawn, and then there would be
    // no race to settle.
    eventually(
        [&] {
          spawned = state_->record();
          return spawned.has_value();
        },
        20s);
    health::health_accept_loop(std::move(*listener), lower_state, lower_info);
  });
  auto got = spawn::ensure_daemon(port, 2, client_);
  // The stop request has to come before the join, since the thread stays in the accept loop until
  // then. `spawned` is written by that thread and read only after the join.
  lower_state->request_stop();
  late_daemon.join();
  ASSERT_TRUE(spawned);
  // Only the spawned daemon is tracked. The lower one's id, 4243, is made up and must not be
  // signalled.
  track(*spawned);
  EXPECT_EQ(spawned->health_port, port + 1);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, lower);
  EXPECT_TRUE(eventually([&] { return !process_alive(static_cast<pid_t>(spawned->pid)); }, 15s))
      << "the off-base daemon was not stopped";
}

TEST_F(DaemonClient, TwoClientsSpawningAtOnceShareTheDaemonThatWon) {
  const auto port = free_port();
  // The outer optional tells a call that never returned from one that failed. Each thread writes
  // only its own variable, and both are read after the joins.
  std::optional<std::expected<DaemonInfo, rurezor::daemon::IoError>> a, b;
  std::thread ta([&] { a = spawn::ensure_daemon(port, 1, client_); });
  std::thread tb([&] { b = spawn::ensure_daemon(port, 1, client_); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a && *a) << (a && !*a ? a->error().message : "");
  ASSERT_TRUE(b && *b) << (b && !*b ? b->error().message : "");
  // Tracking one is enough, because the client that lost must report the winner's daemon too.
  track(**a);
  EXPECT_EQ(**a, **b);
  EXPECT_EQ((*a)->health_port, port);
}

TEST_F(DaemonClient, ASpawnedDaemonThatCannotStartEndsTheWaitEarly) {
  const auto port = free_port();
  // Copied into a string, because the `setenv` that follows may invalidate the pointer `getenv`
  // gave.
  const std::string saved = std::getenv("ORVAND_PATH");
  ::setenv("ORVAND_PATH", (state_->scratch() / "no-such-orvand").c_str(), 1);
  // PATH is pointed at nothing as well, so that no engine can be found there in place of the
  // missing file.
  const auto saved_path = std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
  ::setenv("PATH", "/nonexistent", 1);
  const auto start = std::chrono::steady_clock::now();
  auto got = spawn::ensure_daemon(port, 1, client_);
  // Both variables go back before the first ASSERT, which could leave the test early; TearDown
  // does not restore these two, and later tests need them.
  const auto took = std::chrono::steady_clock::now() - start;
  ::setenv("ORVAND_PATH", saved.c_str(), 1);
  ::setenv("PATH", saved_path.c_str(), 1);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("ended before it became ready"), std::string::npos)
      << got.error().message;
  // Together with the message, this bound shows that the wait ended with the daemon's death and
  // not by running out.
  EXPECT_LT(took, std::chrono::seconds(9));
}

TEST_F(DaemonClient, SessionsShareOneDaemon) {
  const auto port = free_port();
  // Each call runs the program to its end, so the second session can reuse the daemon only if it
  // outlives the session that spawned it.
  auto session = [&] {
    ProcessOptions o;
    o.args = {"--ephemeral-only"};
    o.env = state_->env(port);
    o.env["ORVANDB_DAEMON_IDLE_TIMEOUT"] = "120";
    o.env["HOME"] = state_->scratch().string();
    o.cwd = state_->scratch().string();
    return run_program(o);
  };
  auto one = session();
  auto record = state_->record();
  ASSERT_TRUE(record) << one.err;
  track(*record);
  EXPECT_NE(one.err.find("no running daemon detected, spawning on free port port=" +
                         std::to_string(port)),
            std::string::npos)
      << one.err;
  EXPECT_NE(one.err.find("daemon process spawned pid=" + std::to_string(record->pid)),
            std::string::npos)
      << one.err;
  EXPECT_NE(one.err.find("daemon is ready endpoint=\"" + record->orvand_endpoint + "\""),
            std::string::npos)
      << one.err;
  EXPECT_NE(one.err.find("engine ready"), std::string::npos) << one.err;

  auto two = session();
  // An unchanged record and a log without a spawn line show that the second session used the first
  // one's daemon. Both versions are 0.5.5, hence the reason that the client is not newer.
  EXPECT_EQ(state_->record(), record);
  EXPECT_EQ(two.err.find("daemon process spawned"), std::string::npos) << two.err;
  EXPECT_NE(
      two.err.find("reusing existing daemon daemon_version=\"0.5.5\" client_version=\"0.5.5\" "
                   "port=" +
                   std::to_string(port) + " reason=\"client not newer\""),
      std::string::npos)
      << two.err;
  EXPECT_NE(two.err.find("engine ready"), std::string::npos) << two.err;
}

TEST_F(DaemonClient, SessionFallsBackToAPrivateEngineWithoutAFreePort) {
  auto [port, foreign] = foreign_then_free();
  ASSERT_TRUE(foreign);
  ProcessOptions o;
  o.args = {"--ephemeral-only"};
  o.env = state_->env(port);
  o.env["HOME"] = state_->scratch().string();
  o.cwd = state_->scratch().string();
  auto r = run_program(o);
  // The same failure that `ensure_daemon` returns for a held port is only logged here, and the
  // session still reaches a ready engine. That engine leaves no record, so other sessions are not
  // led to it.
  EXPECT_NE(r.err.find("no free orvandb daemon port in " + std::to_string(port) + ".." +
                       std::to_string(port + 1)),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("engine ready"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(state_->discovery()));
}

}  // namespace
