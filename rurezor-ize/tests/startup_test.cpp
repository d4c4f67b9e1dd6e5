/*
 * Starts the real program as a child process for each test and judges it from outside, by exit
 * status, captured output and the log files it leaves. The fixture gives each test its own folder,
 * and its run helper points home, state, temporary files and working directory there before
 * starting the program. With no daemon or engine server to reach, the sessions here show argument
 * handling, choice of paths, logging and orderly exit rather than queries. A few tests build the
 * process options themselves because they also need input text or a closed output.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "run_process.hpp"
#include "test_support/ports.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using rurezor::testing::ProcessOptions;
using rurezor::testing::ProcessResult;
using rurezor::testing::run_program;

// Every run gets a private home and state folder, no engine server and no
// daemon, so the engine start fails quickly and nothing outside is touched.
// The daemon port is one this test holds bound: no daemon answers there and
// none the program spawns can listen there (as root a daemon could take a
// "well-known closed" port such as 1, and other tests connect to that).
class Startup : public ::testing::Test {
 protected:
  // Environment values are text, so the port number is handed over in decimal.
  [[nodiscard]] std::string no_daemon_port() const { return std::to_string(daemon_port_.port()); }
  // Built with the fixture object, before SetUp, and destroyed after TearDown, so the port stays
  // taken through every run a test makes.
  test_support::ClosedPort daemon_port_;
  // A failed assertion here makes the test framework skip the test body. Only "home" and "tmp" are
  // created; the state folder and the database folders are left absent, so tests can tell what the
  // program creates itself.
  void SetUp() override {
    ASSERT_FALSE(rurezor::testing::program_path().empty()) << "RUREZOR_BIN is not set";
    temp_.emplace(std::string("rz-startup-") +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    root_ = temp_->path();
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "tmp");
  }
  void TearDown() override { temp_.reset(); }

  // Runs the program once with the private environment. An entry of std::nullopt means the
  // variable is absent in the child, which differs from an empty value: the tests for an empty
  // database path and for a missing home depend on that difference.
  ProcessResult run(std::vector<std::string> args,
                    std::map<std::string, std::optional<std::string>> env = {}) {
    ProcessOptions o;
    o.args = std::move(args);
    o.env = {{"HOME", (root_ / "home").string()},
             {"XDG_DATA_HOME", std::nullopt},
             {"USERPROFILE", std::nullopt},
             {"ORVANDB_PERSISTENT_DB", std::nullopt},
             {"ORVANDB_STATE_DIR", (root_ / "state").string()},
             {"ORVANDB_DAEMON_PORT", no_daemon_port()},
             {"ORVAND_PATH", (root_ / "no-such-orvand").string()},
             {"RUREZOR_LOG", std::nullopt},
             {"TMPDIR", (root_ / "tmp").string()}};
    // The caller's entries come last, so they replace a default of the same name or add a new one.
    // For example, {"HOME", std::nullopt} takes away the private home set above.
    for (auto& [k, v] : env) o.env[k] = v;
    // Relative paths land in the test's folder; the test that expects a log in "." looks for it
    // directly under root_.
    o.cwd = root_.string();
    return run_program(o);
  }

  // Returns the whole file as text, or an empty string if it cannot be opened. A check that some
  // text is absent therefore also passes for a missing file, so pair it with a check that other
  // text is present.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Optional because the folder's name needs the running test's name, which SetUp supplies.
  std::optional<test_support::TempDir> temp_;
  fs::path root_;
};

// One command line and the complete standard error text expected from it.
struct ConflictCase {
  std::vector<std::string> args;
  const char* message;
};

// When all three options are given, two rules are violated at once; the third case fixes that the
// --ephemeral-only message wins over the one about the two database options.
TEST_F(Startup, ConflictingOptionsExitTwo) {
  const ConflictCase cases[] = {
      {{"--ephemeral-only", "--persistent-db", "a"},
       "error: --ephemeral-only is incompatible with --persistent-db / --workspace\n"},
      {{"--workspace", "a", "--ephemeral-only"},
       "error: --ephemeral-only is incompatible with --persistent-db / --workspace\n"},
      {{"--workspace", "a", "--ephemeral-only", "--persistent-db", "b"},
       "error: --ephemeral-only is incompatible with --persistent-db / --workspace\n"},
      {{"--persistent-db", "a", "--workspace", "b"},
       "error: Both --persistent-db and --workspace were supplied. --workspace is a deprecated "
       "alias; pass only --persistent-db.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = run(c.args);
    EXPECT_EQ(r.status, 2);
    // The whole text is compared, not a part of it, so a conflict has to be reported before any
    // start-up log line is written.
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Startup, VersionAndUsageErrors) {
  auto v = run({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "rurezor-ize 0.5.5.rcdbcd8e6\n");
  // Three ways to get the command line wrong: an unknown option, an option that "daemon stop" does
  // not take, and a port one above 65535, the largest there is.
  for (auto args : std::vector<std::vector<std::string>>{
           {"--nope"}, {"daemon", "stop", "--port", "1"}, {"daemon", "--port", "65536"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 2);
    // Searching backwards from position 0 can only match at the very start, so this is a "starts
    // with" test. The same form is used further down.
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u);
  }
  auto h = run({"--help"});
  EXPECT_EQ(h.status, 0);
  // The deprecated option is still accepted, but the help text must not advertise it.
  EXPECT_EQ(h.out.find("--workspace"), std::string::npos);
}

// Options are placed before and after the subcommand on purpose. Status 1 instead of 2 shows that
// the line was parsed and the status command ran, and that it merely found no daemon.
TEST_F(Startup, GlobalFlagsAcceptedAfterDaemonCommands) {
  auto r = run({"daemon", "--read-only", "--port", "7", "status", "--no-daemon"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "No daemon is currently running.\n");
}

// The old option has to warn first, before any log line, and then behave like the new one: its
// value shows up as persistent_db in the start event. The folder "ws" does not exist beforehand,
// so finding the log there shows that the program created it beside the database.
TEST_F(Startup, WorkspaceWarnsAndActsAsPersistentDb) {
  auto db = root_ / "ws" / "w.orvan";
  auto r = run({"--workspace", db.string()});
  EXPECT_EQ(r.err.rfind("warning: --workspace is deprecated; use --persistent-db instead. The old "
                        "flag will be removed in a future release.\n",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("persistent_db=\"" + db.string() + "\""), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(root_ / "ws" / "rurezor-ize.log"));
}

TEST_F(Startup, StdinClosedAtOnceEndsQuietly) {
  auto r = run({"--persistent-db", (root_ / "p" / "db.orvan").string()});
  // No client ever spoke: an orderly end, not a failure.
  EXPECT_EQ(r.status, 0) << r.err;
  // The warm-up happens (and is logged) before the input is read.
  EXPECT_NE(r.err.find("eager engine initialization failed at startup; will retry on first "
                       "data-plane tool call"),
            std::string::npos)
      << r.err;
  // The capitalised prefix marks a failure while running, as the daemon tests below show; usage
  // errors begin with a lower-case "error: ".
  EXPECT_EQ(r.err.find("Error: "), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  // Both outputs got the lines: the file holds what standard error showed.
  auto log = slurp(root_ / "p" / "rurezor-ize.log");
  // This check also proves that the log was readable, which gives the later check for an absent
  // "Error: " its meaning.
  EXPECT_NE(log.find("INFO orvandb_mcp: rurezor-ize starting log_dir="), std::string::npos) << log;
  EXPECT_NE(log.find("eager engine initialization failed"), std::string::npos);
  EXPECT_EQ(log.find("Error: "), std::string::npos);
}

// Sends a short but complete handshake, after which the input ends. The log is read only once the
// process is gone, so its lines must have reached the file by then.
TEST_F(Startup, CompletedSessionExitsZeroWithLogFlushed) {
  ProcessOptions o;
  o.args = {"--persistent-db", (root_ / "s" / "db.orvan").string()};
  o.env = {{"HOME", (root_ / "home").string()},
           {"ORVANDB_STATE_DIR", (root_ / "state").string()},
           {"ORVANDB_DAEMON_PORT", no_daemon_port()},
           {"ORVAND_PATH", (root_ / "no-such-orvand").string()},
           {"RUREZOR_LOG", std::nullopt},
           {"TMPDIR", (root_ / "tmp").string()}};
  o.cwd = root_.string();
  // Each message takes one line. The adjacent raw strings join into a single text, and the "\n"
  // pieces stand outside them because a raw string would keep the backslash literally. The second
  // message has no id, which makes it a notification that gets no answer.
  o.stdin_text =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n";
  auto r = run_program(o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(R"("protocolVersion":"2025-11-25")"), std::string::npos) << r.out;
  auto log = slurp(root_ / "s" / "rurezor-ize.log");
  EXPECT_NE(log.find("rurezor-ize starting"), std::string::npos);
  EXPECT_NE(log.find("eager engine initialization failed"), std::string::npos) << log;
}

// Uses a session that has an answer to write while nobody is left to read it.
TEST_F(Startup, ClosedOutputIsNoSignal) {
  ProcessOptions o;
  o.args = {"--ephemeral-only"};
  o.env = {{"HOME", (root_ / "home").string()},
           {"ORVANDB_STATE_DIR", (root_ / "state").string()},
           {"ORVANDB_DAEMON_PORT", no_daemon_port()},
           {"ORVAND_PATH", (root_ / "no-such-orvand").string()},
           {"TMPDIR", (root_ / "tmp").string()}};
  o.cwd = root_.string();
  o.close_stdout_early = true;
  o.stdin_text =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n";
  auto r = run_program(o);
  // Writing the answer fails with a broken pipe; the process must end on its
  // own terms rather than be killed by SIGPIPE.
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_NE(r.status, -1);
  // The same options are used again, so the output is still closed early. Printing the version
  // into it must neither kill the process nor change its status of 0.
  o.args = {"--version"};
  o.stdin_text.clear();
  auto v = run_program(o);
  EXPECT_EQ(v.signal, 0);
  EXPECT_EQ(v.status, 0);
}

TEST_F(Startup, StartEventFields) {
  auto db = root_ / "d" / "x.orvan";
  auto r = run({"--persistent-db", db.string(), "--read-only", "--no-daemon"});
  // The pattern fixes the layout of the start event: six fraction digits, "Z", two blanks before
  // INFO, then the fields in this order. The "re" delimiter is needed because the pattern itself
  // contains a parenthesis followed by a quote, which would end a plain raw string.
  std::regex line(
      R"re(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO orvandb_mcp: rurezor-ize starting )re"
      R"re(log_dir="([^"]*)" persistent_db="([^"]*)" read_only=true ephemeral_only=false )re"
      R"re(no_daemon=true\n)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, line)) << r.err;
  // Group 1 is the log folder and group 2 the database path; the log folder is the database's
  // parent.
  EXPECT_EQ(m[1], (root_ / "d").string());
  EXPECT_EQ(m[2], db.string());
  // Standard error is captured here and not a terminal, so no colour escape sequences may appear
  // in it.
  EXPECT_EQ(r.err.find("\x1b["), std::string::npos);
}

// The home folder replaces "~" when the log folder is worked out, while the database path is
// logged just as it was typed. With the private home, "~/t/db.orvan" logs into home/t.
TEST_F(Startup, TildeExpandedForLogDirOnly) {
  auto r = run({"--persistent-db", "~/t/db.orvan"});
  auto dir = root_ / "home" / "t";
  EXPECT_NE(r.err.find("log_dir=\"" + dir.string() + "\" persistent_db=\"~/t/db.orvan\""),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::exists(dir / "rurezor-ize.log"));
}

// The option beats the environment variable: the start event shows the placeholder instead of the
// path, and the folder "e" named by the variable is never created.
TEST_F(Startup, EphemeralOnlyIgnoresEnvironmentPath) {
  auto r =
      run({"--ephemeral-only"}, {{"ORVANDB_PERSISTENT_DB", (root_ / "e" / "x.orvan").string()}});
  EXPECT_NE(r.err.find("persistent_db=\"<ephemeral-only>\" read_only=false ephemeral_only=true"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(root_ / "e"));
  // The match holds positions inside r.err, so r has to stay alive and unchanged while m is read.
  // Group 1 is the full folder path, group 2 only the digits at its end.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"re(log_dir="([^"]*rurezor-ize-(\d+))")re")));
  // The session's own log folder goes with its clean end.
  const fs::path dir = m[1].str();
  EXPECT_FALSE(fs::exists(dir)) << dir;
}

// A variable that is set but empty still counts as a choice: the default path is not used, the
// database path stays empty and the log folder becomes ".".
TEST_F(Startup, EmptyEnvironmentPathLogsInWorkingFolder) {
  auto r = run({}, {{"ORVANDB_PERSISTENT_DB", ""}});
  EXPECT_NE(r.err.find("log_dir=\".\" persistent_db=\"\""), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(root_ / "rurezor-ize.log"));
}

TEST_F(Startup, DefaultPathIsInUserDataFolder) {
  auto r = run({});
  auto expected = root_ / "home" / ".local" / "share" / "orvandb";
  EXPECT_NE(r.err.find("persistent_db=\"" + (expected / "workspace.orvan").string() + "\""),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::exists(expected / "rurezor-ize.log"));
  // The home folder is still set in this run, so a log below "xdg" shows that XDG_DATA_HOME takes
  // precedence over it.
  auto xdg = run({}, {{"XDG_DATA_HOME", (root_ / "xdg").string()}});
  EXPECT_TRUE(fs::exists(root_ / "xdg" / "orvandb" / "rurezor-ize.log"));
  // No data folder at all: no persistent database, without a message.
  auto none = run({}, {{"HOME", std::nullopt}});
  // The placeholder is the one --ephemeral-only gives, but ephemeral_only=false tells that nobody
  // asked for this mode.
  EXPECT_NE(
      none.err.find("persistent_db=\"<ephemeral-only>\" read_only=false ephemeral_only=false"),
      std::string::npos)
      << none.err;
}

TEST_F(Startup, UncreatableLogDirFallsBackToStderr) {
  // A regular file stands where a folder is needed. Creating anything below it fails even for
  // root, which a test based on permissions could not rely on.
  std::ofstream(root_ / "plain") << "x";
  auto db = root_ / "plain" / "sub" / "x.orvan";
  auto r = run({"--persistent-db", db.string()});
  // The text stops at the colon because the system's own reason follows it and is not compared.
  auto warning =
      "warning: failed to create log directory " + (root_ / "plain" / "sub").string() + ": ";
  auto at = r.err.find(warning);
  ASSERT_NE(at, std::string::npos) << r.err;
  // Searching again from one position further on shows that the warning is printed just once.
  EXPECT_EQ(r.err.find(warning, at + 1), std::string::npos);
  EXPECT_NE(r.err.find(" — client logs will go to stderr only\n"), std::string::npos);
  EXPECT_NE(r.err.find("rurezor-ize starting"), std::string::npos);
}

// At level "error" the start event, an INFO line, disappears. A value that cannot be understood
// must not silence the log: the start event is still there.
TEST_F(Startup, FilterVariableChangesLevels) {
  auto quiet = run({"--ephemeral-only"}, {{"RUREZOR_LOG", "error"}});
  EXPECT_EQ(quiet.err.find("rurezor-ize starting"), std::string::npos) << quiet.err;
  auto bad = run({"--ephemeral-only"}, {{"RUREZOR_LOG", "loud,,="}});
  EXPECT_NE(bad.err.find("rurezor-ize starting"), std::string::npos) << bad.err;
}

// Three obstacles stop the daemon before it can serve: a state folder below a regular file, a
// regular file named "logs" inside the state folder, and no place to derive a state folder from.
// Each ends with status 1, not 2, because the command line itself is valid.
TEST_F(Startup, DaemonPreambleFailures) {
  std::ofstream(root_ / "file") << "x";
  auto no_state =
      run({"daemon", "--port", "0"}, {{"ORVANDB_STATE_DIR", (root_ / "file" / "s").string()}});
  EXPECT_EQ(no_state.status, 1);
  EXPECT_EQ(no_state.err.rfind("Error: ", 0), 0u) << no_state.err;
  fs::create_directories(root_ / "st");
  std::ofstream(root_ / "st" / "logs") << "x";
  auto no_logs = run({"daemon", "--port", "0"}, {{"ORVANDB_STATE_DIR", (root_ / "st").string()}});
  EXPECT_EQ(no_logs.status, 1);
  EXPECT_EQ(no_logs.err.rfind("Error: ", 0), 0u) << no_logs.err;
  // Both variables have to go: with a state folder given, as in the two runs above, the home
  // folder is not what fails.
  auto no_home =
      run({"daemon", "--port", "0"}, {{"ORVANDB_STATE_DIR", std::nullopt}, {"HOME", std::nullopt}});
  EXPECT_EQ(no_home.status, 1);
  EXPECT_NE(no_home.err.find("cannot determine home directory"), std::string::npos);
}

}  // namespace
