/*
 * Exercises the record a daemon leaves for its clients and the search that uses it. A DaemonInfo
 * is written to and parsed from JSON, stored in a state folder chosen by environment variables,
 * and checked against a live health port or process before it is believed. Where no record helps,
 * the search scans a range of ports. The tests change process-wide environment variables, so the
 * fixture saves and clears them first and puts them back afterwards.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/discovery.hpp"
#include "daemon/engine_probe.hpp"
#include "daemon/health.hpp"
#include "test_health_server.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using rurezor::daemon::DaemonInfo;
using rurezor::testing::TestHealthServer;
namespace discovery = rurezor::daemon::discovery;
namespace fs = std::filesystem;

DaemonInfo sample() {
  return DaemonInfo{1234, "127.0.0.1:54321", 7485, "2026-01-02T03:04:05+00:00", "0.5.5"};
}

TEST(DaemonInfo, PrettyFormIsSevenLinesWithoutFinalLineFeed) {
  EXPECT_EQ(sample().to_pretty(),
            "{\n"
            "  \"pid\": 1234,\n"
            "  \"orvand_endpoint\": \"127.0.0.1:54321\",\n"
            "  \"health_port\": 7485,\n"
            "  \"started_at\": \"2026-01-02T03:04:05+00:00\",\n"
            "  \"version\": \"0.5.5\"\n"
            "}");
}

TEST(DaemonInfo, CompactFormAndEscapes) {
  auto info = sample();
  // A quote, a backslash and a line feed each need a different escape. Both the compact and the
  // pretty form must parse back to an equal record.
  info.orvand_endpoint = "a\"b\\c\n";
  EXPECT_EQ(info.serialize(), R"({"pid":1234,"orvand_endpoint":"a\"b\\c\n","health_port":7485,)"
                              R"("started_at":"2026-01-02T03:04:05+00:00","version":"0.5.5"})");
  EXPECT_EQ(DaemonInfo::parse(info.serialize()), info);
  EXPECT_EQ(DaemonInfo::parse(info.to_pretty()), info);
}

// Four of the five required keys, without braces and without pid, so that a case can put its own
// pid or an extra key in front. Cases that vary one of these four keys spell out the whole object
// instead.
const char* const kBody =
    R"("orvand_endpoint":"e","health_port":7486,"started_at":"s","version":"v")";

struct ReadCase {
  const char* name;
  std::string text;
  bool readable;
};

// The reader is lenient about layout and unknown keys, even repeated ones, but strict about the
// five it knows: each must appear exactly once with the right type. A "pid" nested inside another
// key does not count as the record's own. The limits are those of the field widths: pid 4294967295
// and port 65535 are read, while 4294967296 and 65536 are refused. Nothing but JSON blanks may
// surround the object, so a byte order mark or a second object makes it unreadable.
const ReadCase kReadCases[] = {
    {"other key order",
     R"({"version":"v","health_port":7486,"pid":1,"started_at":"s","orvand_endpoint":"e"})", true},
    {"surrounding blanks", std::string(" \t\r\n{\"pid\":1,") + kBody + "}\n\r\t ", true},
    {"extra scalar key", std::string(R"({"sixth":null,"pid":1,)") + kBody + "}", true},
    {"extra nested key", std::string(R"({"x":{"pid":"no","a":[1,{"b":2}]},"pid":1,)") + kBody + "}",
     true},
    {"repeated extra key", std::string(R"({"x":1,"x":2,"pid":1,)") + kBody + "}", true},
    {"pid max", std::string(R"({"pid":4294967295,)") + kBody + "}", true},
    {"port max",
     R"({"pid":1,"orvand_endpoint":"e","health_port":65535,"started_at":"s","version":"v"})", true},
    {"missing health_port", R"({"pid":1,"orvand_endpoint":"e","started_at":"s","version":"v"})",
     false},
    {"repeated pid", std::string(R"({"pid":1,"pid":1,)") + kBody + "}", false},
    {"repeated version", std::string(R"({"pid":1,)") + kBody + R"(,"version":"v"})", false},
    {"pid as text", std::string(R"({"pid":"1",)") + kBody + "}", false},
    {"pid fraction", std::string(R"({"pid":1.0,)") + kBody + "}", false},
    {"pid negative", std::string(R"({"pid":-1,)") + kBody + "}", false},
    {"pid too big", std::string(R"({"pid":4294967296,)") + kBody + "}", false},
    {"port too big",
     R"({"pid":1,"orvand_endpoint":"e","health_port":65536,"started_at":"s","version":"v"})",
     false},
    {"endpoint null",
     R"({"pid":1,"orvand_endpoint":null,"health_port":1,"started_at":"s","version":"v"})", false},
    {"version number",
     R"({"pid":1,"orvand_endpoint":"e","health_port":1,"started_at":"s","version":5})", false},
    {"started_at object",
     R"({"pid":1,"orvand_endpoint":"e","health_port":1,"started_at":{},"version":"v"})", false},
    {"trailing text", std::string(R"({"pid":1,)") + kBody + "}x", false},
    {"second object", std::string(R"({"pid":1,)") + kBody + "} {}", false},
    {"byte order mark", std::string("\xEF\xBB\xBF{\"pid\":1,") + kBody + "}", false},
    {"array", "[]", false},
    {"empty", "", false},
    {"truncated", R"({"pid":1,"orvand_endpoint":"e")", false},
};

TEST(DaemonInfo, StrictReader) {
  for (const auto& c : kReadCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DaemonInfo::parse(c.text).has_value(), c.readable);
  }
}

struct PortCase {
  const char* value;  // nullptr: unset
  std::uint16_t base;
  std::uint16_t count;
};

// A readable value pins one port, so the count is 1; anything else falls back to 16 ports from
// 7485. One leading plus and leading zeros are accepted, but blanks are not: "07490" gives 7490,
// while "7490 " gives the default range. Zero counts as readable and is passed on as base 0.
const PortCase kPortCases[] = {
    {nullptr, 7485, 16}, {"7490", 7490, 1},   {"+7490", 7490, 1},  {"07490", 7490, 1},
    {"0", 0, 1},         {"65535", 65535, 1}, {"7490 ", 7485, 16}, {" 7490", 7485, 16},
    {"-1", 7485, 16},    {"70000", 7485, 16}, {"", 7485, 16},      {"+", 7485, 16},
    {"++1", 7485, 16},
};

TEST(EndpointPort, HostAndPortOnly) {
  struct Case {
    const char* endpoint;
    std::optional<std::uint16_t> port;
  };
  // An empty optional means that the text is not a usable endpoint. Port 0 is refused here
  // although the environment variable accepts it, and so are a scheme in front, a missing port and
  // a blank after the colon. An IPv6 host is written in brackets, which keeps its own colons apart
  // from the one before the port.
  const Case cases[] = {
      {"127.0.0.1:54321", 54321}, {"[::1]:7483", 7483},      {"localhost:65535", 65535},
      {"127.0.0.1:0", {}},        {"127.0.0.1:65536", {}},   {"127.0.0.1:", {}},
      {"127.0.0.1", {}},          {"tcp://127.0.0.1:1", {}}, {"127.0.0.1: 80", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(rurezor::daemon::endpoint_port(c.endpoint), c.port);
  }
}

TEST(DaemonPort, FromEnvironment) {
  for (const auto& c : kPortCases) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    if (c.value) {
      ::setenv("ORVANDB_DAEMON_PORT", c.value, 1);
    } else {
      ::unsetenv("ORVANDB_DAEMON_PORT");
    }
    // The variable is read at the time of the call, so changing it between cases is enough to get
    // a new answer.
    auto r = discovery::daemon_port();
    EXPECT_EQ(r.base, c.base);
    EXPECT_EQ(r.count, c.count);
  }
  ::unsetenv("ORVANDB_DAEMON_PORT");
}

// Sets and restores the variables that choose the state directory.
class StateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing the variables keeps the developer's real state folder out of the tests. Only
    // variables that were set are remembered.
    for (const char* v : {"ORVANDB_STATE_DIR", "HOME", "USERPROFILE"}) {
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      ::unsetenv(v);
    }
    temp_.emplace("rz-discovery");
    root_ = temp_->path();
  }
  void TearDown() override {
    // Everything is cleared before the saved values return, because a variable that was unset at
    // the start has no entry in saved_ and would otherwise keep the test's value.
    for (const char* v : {"ORVANDB_STATE_DIR", "HOME", "USERPROFILE"}) ::unsetenv(v);
    for (auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    temp_.reset();
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
  }
  std::vector<std::pair<std::string, std::string>> saved_;
  std::optional<test_support::TempDir> temp_;
  fs::path root_;
};

TEST_F(StateDirTest, Precedence) {
  // With none of the three variables set there is no folder to look in. state_dir reports that as
  // an error, while the reader finds no daemon and the removal simply returns.
  auto none = discovery::state_dir();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "cannot determine home directory");
  EXPECT_FALSE(discovery::read_live_daemon());
  discovery::remove_discovery_file();
  ::setenv("USERPROFILE", "/u", 1);
  // Each step adds a stronger variable on top of the weaker ones, so the order checked is
  // ORVANDB_STATE_DIR, then HOME, then USERPROFILE. The two home variables get ".orvandb"
  // appended; the explicit folder is used as given.
  EXPECT_EQ(discovery::state_dir().value(), fs::path("/u/.orvandb"));
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(discovery::state_dir().value(), fs::path("/h/.orvandb"));
  ::setenv("ORVANDB_STATE_DIR", "/s", 1);
  EXPECT_EQ(discovery::state_dir().value(), fs::path("/s"));
  EXPECT_EQ(discovery::discovery_file_path().value(), fs::path("/s/daemon.json"));
}

TEST_F(StateDirTest, WriteIsAtomicAndPrivate) {
  // Neither "a" nor "state" exists yet, so the write has to create the missing parent as well.
  auto dir = root_ / "a" / "state";
  ::setenv("ORVANDB_STATE_DIR", dir.c_str(), 1);
  // A stale temporary file from an interrupted write is simply replaced.
  auto info = sample();
  ASSERT_TRUE(discovery::write_discovery_file(info));
  EXPECT_EQ(slurp(dir / "daemon.json"), info.to_pretty());
  EXPECT_FALSE(fs::exists(dir / "daemon.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "daemon.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A leftover under the temporary name must neither block the next write nor end up in the final
  // file.
  write_file(dir / "daemon.json.tmp", "partial");
  info.orvand_endpoint = "127.0.0.1:1";
  ASSERT_TRUE(discovery::write_discovery_file(info));
  EXPECT_EQ(DaemonInfo::parse(slurp(dir / "daemon.json")), info);
  EXPECT_FALSE(fs::exists(dir / "daemon.json.tmp"));

  discovery::remove_discovery_file();
  EXPECT_FALSE(fs::exists(dir / "daemon.json"));
  discovery::remove_discovery_file();  // nothing there: still fine
}

TEST_F(StateDirTest, AnEndingDaemonRemovesOnlyItsOwnFile) {
  auto dir = root_ / "state";
  ::setenv("ORVANDB_STATE_DIR", dir.c_str(), 1);
  const DaemonInfo old_daemon = sample();
  // Each of these two records differs from the old daemon's in a single field, pid or health port.
  // One difference is enough to make the file someone else's, so it must survive the removal.
  DaemonInfo newer = old_daemon;
  newer.pid = old_daemon.pid + 1;
  DaemonInfo other_port = old_daemon;
  other_port.health_port = static_cast<std::uint16_t>(old_daemon.health_port + 1);
  for (const DaemonInfo& written : {newer, other_port}) {
    ASSERT_TRUE(discovery::write_discovery_file(written));
    discovery::remove_discovery_file_of(old_daemon);
    EXPECT_EQ(DaemonInfo::parse(slurp(dir / "daemon.json")), written);
  }
  // The engine's endpoint is not part of the ownership test: a record with the same pid and health
  // port but another endpoint is still the daemon's own and is removed.
  DaemonInfo restarted_engine = old_daemon;
  restarted_engine.orvand_endpoint = "127.0.0.1:2";
  ASSERT_TRUE(discovery::write_discovery_file(restarted_engine));
  discovery::remove_discovery_file_of(old_daemon);
  EXPECT_FALSE(fs::exists(dir / "daemon.json"));
  discovery::remove_discovery_file_of(old_daemon);  // nothing there: still fine
}

TEST_F(StateDirTest, WriteFailsWhenStateDirCannotBeMade) {
  // A directory cannot be created below a regular file whoever runs the test. A folder closed off
  // by permissions would not stop root.
  write_file(root_ / "plain-file", "x");
  ::setenv("ORVANDB_STATE_DIR", (root_ / "plain-file" / "state").c_str(), 1);
  EXPECT_FALSE(discovery::write_discovery_file(sample()));
}

TEST_F(StateDirTest, LiveRecordIsKeptStaleIsDeletedUnreadableStays) {
  ::setenv("ORVANDB_STATE_DIR", root_.c_str(), 1);
  auto file = root_ / "daemon.json";
  {
    TestHealthServer server(sample());
    auto info = sample();
    info.health_port = server.port();
    ASSERT_TRUE(discovery::write_discovery_file(info));
    EXPECT_EQ(discovery::read_live_daemon(), info);
    EXPECT_TRUE(fs::exists(file));
  }
  // The daemon does not answer but its process lives (all its health
  // connections busy, say): the record stays.
  {
    auto info = sample();
    // The test's own pid stands for a daemon that is surely alive. The server goes out of scope at
    // the end of this block, so nothing serves the recorded port by the time the record is read.
    info.pid = static_cast<std::uint32_t>(::getpid());
    TestHealthServer gone_soon(sample());
    info.health_port = gone_soon.port();
    ASSERT_TRUE(discovery::write_discovery_file(info));
  }
  EXPECT_FALSE(discovery::read_live_daemon());
  EXPECT_TRUE(fs::exists(file));
  // The daemon's process is gone: the first reader removes its record.
  {
    const pid_t child = ::fork();
    // _exit ends the child without running the exit handlers or flushing the buffers it inherited
    // from the test program.
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    // Reaping matters: until then the child is a zombie whose pid still exists, and kill(pid, 0)
    // would succeed for it.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    auto info = sample();
    info.pid = static_cast<std::uint32_t>(child);
    ASSERT_TRUE(discovery::write_discovery_file(info));
  }
  EXPECT_FALSE(discovery::read_live_daemon());
  EXPECT_FALSE(fs::exists(file));

  // Without health_port the record cannot be parsed, so there is no daemon to judge, and the file
  // is left in place rather than deleted.
  write_file(file, R"({"pid":1,"orvand_endpoint":"e","started_at":"s","version":"v"})");
  EXPECT_FALSE(discovery::read_live_daemon());
  EXPECT_TRUE(fs::exists(file));
  write_file(file, "\xFF\xFE");
  EXPECT_FALSE(discovery::read_live_daemon());
  EXPECT_TRUE(fs::exists(file));
}

// A state folder or logs folder someone else made first is not adopted:
// nothing is written in it or through it, and the error names the cause.
struct UnsafeFolderCase {
  // The name does double duty: it labels the failure output, and its "logs" prefix tells the loop
  // which folder the error has to mention.
  const char* name;
  std::function<void(const fs::path& state, const fs::path& victim)> make;
  const char* because;
};

TEST_F(StateDirTest, AFolderThatIsNotTheUsersOwnIsRefused) {
  const bool root = ::geteuid() == 0;
  // Gives the logs cases a state folder that passes the checks, so the refusal can come only from
  // the logs folder.
  const auto own = [](const fs::path& p) {
    fs::create_directory(p);
    ::chmod(p.c_str(), 0700);
  };
  const std::vector<UnsafeFolderCase> cases = {
      {"state folder writable by others",
       [](const fs::path& s, const fs::path&) {
         // The mode is set by a separate chmod because the umask would cut bits from the mode
         // given at creation.
         fs::create_directory(s);
         ::chmod(s.c_str(), 0777);
       },
       "other users can write to it (mode 0777)"},
      {"state folder writable by its group",
       [](const fs::path& s, const fs::path&) {
         fs::create_directory(s);
         ::chmod(s.c_str(), 0770);
       },
       "other users can write to it (mode 0770)"},
      {"state folder is a link",
       [](const fs::path& s, const fs::path& v) { fs::create_directory_symlink(v, s); },
       "it is a symbolic link"},
      {"state folder of another user",
       [](const fs::path& s, const fs::path&) {
         fs::create_directory(s);
         ::chmod(s.c_str(), 0700);
         (void)::chown(s.c_str(), 65534, 65534);
       },
       "it belongs to another user (uid 65534)"},
      {"logs folder is a link",
       [&](const fs::path& s, const fs::path& v) {
         own(s);
         fs::create_directory_symlink(v, s / "logs");
       },
       "it is a symbolic link"},
      {"logs folder writable by others",
       [&](const fs::path& s, const fs::path&) {
         own(s);
         fs::create_directory(s / "logs");
         ::chmod((s / "logs").c_str(), 0777);
       },
       "other users can write to it (mode 0777)"},
      {"logs folder of another user",
       [&](const fs::path& s, const fs::path&) {
         own(s);
         fs::create_directory(s / "logs");
         ::chmod((s / "logs").c_str(), 0700);
         (void)::chown((s / "logs").c_str(), 65534, 65534);
       },
       "it belongs to another user (uid 65534)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!root && std::string_view(c.because).find("another user") != std::string_view::npos)
      continue;  // only root can give a folder away
    const fs::path victim = root_ / ("victim" + std::to_string(n));
    // The counter moves on only here, so victim and state share a number and no case meets the
    // folders of an earlier one.
    const fs::path state = root_ / ("state" + std::to_string(n++));
    fs::create_directory(victim);
    ::chmod(victim.c_str(), 0700);
    c.make(state, victim);
    ::setenv("ORVANDB_STATE_DIR", state.c_str(), 1);
    const bool logs_case = std::string_view(c.name).starts_with("logs");
    auto logs = discovery::create_logs_dir(state);
    ASSERT_FALSE(logs);
    // The refusals share one error code; only the message tells the causes apart. It is made of
    // the kind of folder, its quoted path and the case's own ending.
    EXPECT_EQ(logs.error().code, std::make_error_code(std::errc::permission_denied));
    const std::string folder = logs_case ? (state / "logs").string() : state.string();
    EXPECT_EQ(logs.error().message, std::string("refusing the ") +
                                        (logs_case ? "logs folder" : "state folder") + " \"" +
                                        folder + "\": " + c.because);
    // A session does not look for a daemon there.
    auto checked = discovery::check_state_dir(state);
    ASSERT_FALSE(checked);
    // Checking without creating must reach the same verdict with the same words, for the logs
    // folder too.
    EXPECT_EQ(checked.error().message, logs.error().message);
    if (!logs_case) {
      EXPECT_FALSE(discovery::write_discovery_file(sample()));
      EXPECT_FALSE(discovery::read_live_daemon());
    }
    // This catches a folder or file created through a symbolic link before the refusal.
    EXPECT_TRUE(fs::is_empty(victim));
  }
  // The user's own folders are used, and a missing one is made so.
  const fs::path fresh = root_ / "fresh";
  ::setenv("ORVANDB_STATE_DIR", fresh.c_str(), 1);
  // The folder does not exist yet, and that is not an error for the check; the write that follows
  // creates it.
  EXPECT_TRUE(discovery::check_state_dir(fresh));
  ASSERT_TRUE(discovery::write_discovery_file(sample()));
  auto logs = discovery::create_logs_dir(fresh);
  ASSERT_TRUE(logs) << logs.error().message;
  struct stat st {};
  // lstat looks at the path itself, so a link in its place would not pass for the folder it points
  // to.
  ASSERT_EQ(::lstat(logs->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(discovery::create_logs_dir(fresh));
}

// Three consecutive ports on which nothing listens right now.
std::uint16_t free_run_of_three() {
  // The system picks the first port, and its two neighbours are tried while it is still held. The
  // bound of 65000 keeps base + 2 well inside the port range. The listeners close on return, so
  // the caller can bind the ports itself; the run was therefore free a moment ago but is not
  // reserved.
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto l = rurezor::daemon::health::bind_health_listener(0);
    std::uint16_t base = l->port;
    if (base > 65000) continue;
    auto b = rurezor::daemon::health::bind_health_listener(base + 1);
    auto c = rurezor::daemon::health::bind_health_listener(base + 2);
    if (b && c) return base;
  }
  ADD_FAILURE() << "no run of three free ports";
  return 0;
}

TEST(ScanDaemonPorts, LiveDaemonWinsOverEarlierFreePort) {
  std::uint16_t base = free_run_of_three();
  // base stays free; base + 2 gets a daemon.
  auto listener = rurezor::daemon::health::bind_health_listener(base + 2);
  ASSERT_TRUE(listener);
  auto state = rurezor::daemon::HealthState::make();
  auto info = sample();
  info.health_port = base + 2;
  auto shared = std::make_shared<rurezor::daemon::SharedDaemonInfo>(info);
  std::thread t(rurezor::daemon::health::health_accept_loop, std::move(*listener), state, shared);
  // The scan meets the free port at base first and the daemon only at base + 2. It must therefore
  // look at the whole range before it offers a free port, or a second daemon could be started
  // beside a running one.
  auto outcome = discovery::scan_daemon_ports(base, 3);
  state->request_stop();
  // The loop is stopped and joined before the assertions, since a failing ASSERT returns from the
  // test and must not leave a joinable thread behind.
  t.join();
  auto* found = std::get_if<discovery::Found>(&outcome);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->info, info);
}

TEST(ScanDaemonPorts, ForeignListenerIsSkipped) {
  std::uint16_t base = free_run_of_three();
  // Something that accepts connections but never answers.
  auto foreign = rurezor::daemon::health::bind_health_listener(base);
  ASSERT_TRUE(foreign);
  // Two ports leave base + 1 to offer. With a range of one, the occupied port is all there is and
  // the outcome has to be NoFreePort.
  auto outcome = discovery::scan_daemon_ports(base, 2);
  auto* free_port = std::get_if<discovery::FreePort>(&outcome);
  ASSERT_TRUE(free_port);
  EXPECT_EQ(free_port->port, base + 1);
  EXPECT_TRUE(std::holds_alternative<discovery::NoFreePort>(discovery::scan_daemon_ports(base, 1)));
}

TEST(ScanDaemonPorts, StopsAtTopOfPortRange) {
  // Sixteen ports from 65534 would reach 65549, which wraps to 13 in sixteen bits. A free port
  // below the start would reveal such a wrap. Other outcomes are accepted, because both top ports
  // may be in use on the machine.
  auto outcome = discovery::scan_daemon_ports(65534, 16);
  if (auto* f = std::get_if<discovery::FreePort>(&outcome)) {
    EXPECT_GE(f->port, 65534);
  }
}

TEST_F(StateDirTest, FindDaemonFallsBackToScan) {
  ::setenv("ORVANDB_STATE_DIR", root_.c_str(), 1);
  // No record is written into the state folder, so only the scan can find this server, and pinning
  // the port limits the scan to it.
  TestHealthServer server(sample());
  ::setenv("ORVANDB_DAEMON_PORT", std::to_string(server.port()).c_str(), 1);
  auto found = discovery::find_daemon();
  ::unsetenv("ORVANDB_DAEMON_PORT");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->health_port, server.port());
  EXPECT_EQ(found->pid, 1234u);
}

}  // namespace
