/*
 * Checks the rules behind the daemon inside the test process, without starting a daemon or an
 * engine. Most tests walk a table of inputs and expected results, with SCOPED_TRACE naming the row
 * that failed. Clock times, memory sizes and the system root are passed in as arguments where a
 * rule depends on them, so the edges can be hit exactly. The option and engine parameter tests
 * change the environment of the whole process, which is why they unset their variables at the end.
 */
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/memory_share.hpp"
#include "daemon/run.hpp"
#include "daemon/spawn.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace run = rurezor::daemon::run;
namespace spawn = rurezor::daemon::spawn;

// An optional plus sign and then digits only. The largest 64-bit value still reads, and one more
// gives no value instead of wrapping round to 0. Zero is a proper result, distinct from text that
// does not read.
TEST(IdleTimeoutText, ReadsPlainDecimalSecondsOnly) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> secs;
  };
  const Case cases[] = {
      {"600", 600},
      {"+600", 600},
      {"0", 0},
      {"000", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-5", std::nullopt},
      {"10s", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(run::parse_idle_timeout(c.text), c.secs);
  }
}

// The variables are read anew on each call, so one test can change them between calls.
TEST(DaemonOptions, FlagWinsOverVariable) {
  ::setenv("ORVANDB_DAEMON_IDLE_TIMEOUT", "600", 1);
  EXPECT_EQ(run::daemon_options(7, std::nullopt).idle_timeout_secs, 600u);
  EXPECT_EQ(run::daemon_options(7, 3).idle_timeout_secs, 3u);
  // A flag of 0 counts as given; were it taken for a missing flag, the variable's 600 would show
  // up here.
  EXPECT_EQ(run::daemon_options(7, 0).idle_timeout_secs, 0u);
  EXPECT_EQ(run::daemon_options(7, 0).port, 7);
  ::setenv("ORVANDB_DAEMON_IDLE_TIMEOUT", "-5", 1);
  // A variable that does not read is treated like one that is not set: no time-out and no error.
  EXPECT_EQ(run::daemon_options(7, std::nullopt).idle_timeout_secs, std::nullopt);
  ::setenv("ORVANDB_DAEMON_IDLE_TIMEOUT", "", 1);
  EXPECT_EQ(run::daemon_options(7, std::nullopt).idle_timeout_secs, std::nullopt);
  ::unsetenv("ORVANDB_DAEMON_IDLE_TIMEOUT");
  EXPECT_EQ(run::daemon_options(7, std::nullopt).idle_timeout_secs, std::nullopt);
}

// The accepted range is 1 to 3600000 ms, both ends included. Unlike the idle time-out, a period of
// 0 is refused.
TEST(TickPeriodText, ReadsWholeMillisecondsUpToAnHour) {
  struct Case {
    const char* text;
    std::optional<std::chrono::milliseconds> period;
  };
  const Case cases[] = {
      {"200", 200ms},           {"+1", 1ms},
      {"3600000", 3'600'000ms}, {"3600001", std::nullopt},
      {"0", std::nullopt},      {"-5", std::nullopt},
      {"1.5", std::nullopt},    {"200ms", std::nullopt},
      {"", std::nullopt},       {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(run::parse_tick_period(c.text), c.period);
  }
}

TEST(DaemonOptions, TickPeriodsFromTheVariablesElseTheDefaults) {
  ::unsetenv("ORVANDB_DAEMON_LIVENESS_TICK_MS");
  ::unsetenv("ORVANDB_DAEMON_IDLE_TICK_MS");
  // Both variables are cleared first because the environment the tests run in might already set
  // them.
  EXPECT_EQ(run::daemon_options(7, std::nullopt).liveness_period, 5s);
  EXPECT_EQ(run::daemon_options(7, std::nullopt).idle_period, 10s);
  ::setenv("ORVANDB_DAEMON_LIVENESS_TICK_MS", "250", 1);
  ::setenv("ORVANDB_DAEMON_IDLE_TICK_MS", "1500", 1);
  EXPECT_EQ(run::daemon_options(7, 3).liveness_period, 250ms);
  EXPECT_EQ(run::daemon_options(7, 3).idle_period, 1500ms);
  // A period that does not read keeps the default.
  ::setenv("ORVANDB_DAEMON_LIVENESS_TICK_MS", "0", 1);
  ::setenv("ORVANDB_DAEMON_IDLE_TICK_MS", "fast", 1);
  EXPECT_EQ(run::daemon_options(7, 3).liveness_period, 5s);
  EXPECT_EQ(run::daemon_options(7, 3).idle_period, 10s);
  ::unsetenv("ORVANDB_DAEMON_LIVENESS_TICK_MS");
  ::unsetenv("ORVANDB_DAEMON_IDLE_TICK_MS");
}

TEST(ClientSide, WaitsTenSecondsUnlessTold) {
  const spawn::ClientSide client;
  EXPECT_EQ(client.replace_wait, 10s);
  EXPECT_EQ(client.ready_wait, 10s);
}

TEST(RestartWindow, AtMostThreeAttemptsWithinSixtySeconds) {
  // Only the distances between attempts matter, and admit takes the time as an argument, so a
  // minute passes here without any sleeping.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> attempts;  // after t0
    std::vector<bool> admitted;
  };
  // In the second row the attempts at 0, 5 and 10 s fill the window, and those at 15 and 20 s are
  // refused. At 60 s the first is exactly 60 s old and drops out, leaving two, so the attempt is
  // admitted. Had the refusals been kept, four would still count and it would fail.
  const Case cases[] = {
      {"three quick attempts pass, the fourth is refused", {0ms, 5s, 10s, 15s}, {1, 1, 1, 0}},
      {"a refusal is not remembered", {0ms, 5s, 10s, 15s, 20s, 60s}, {1, 1, 1, 0, 0, 1}},
      {"an attempt exactly 60 s old no longer counts", {0ms, 1s, 2s, 60s}, {1, 1, 1, 1}},
      {"59.9 s old still counts", {0ms, 1s, 2s, 59'900ms}, {1, 1, 1, 0}},
      {"spread out attempts all pass", {0ms, 30s, 61s, 92s, 123s}, {1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a fresh window, since admitted attempts stay in it and would count against
    // the next row.
    run::RestartWindow w;
    for (std::size_t i = 0; i < c.attempts.size(); ++i) {
      EXPECT_EQ(w.admit(t0 + c.attempts[i]), c.admitted[i]) << "attempt " << i;
    }
  }
}

TEST(StartedAt, Rfc3339WithNumericOffsetAndNeededFractionDigits) {
  using namespace std::chrono;
  const auto base = sys_days{2026y / 1 / 2} + 3h + 4min + 5s;
  struct Case {
    system_clock::duration extra;
    const char* text;
  };
  // The fraction grows in groups of three digits, as far as needed to lose nothing: 120 ms gives
  // ".120" and 5 us gives ".000005". The last row needs a system clock that counts nanoseconds,
  // because duration_cast would cut the value on a coarser one.
  const Case cases[] = {
      {0ns, "2026-01-02T03:04:05+00:00"},
      {duration_cast<system_clock::duration>(120ms), "2026-01-02T03:04:05.120+00:00"},
      {duration_cast<system_clock::duration>(123456us), "2026-01-02T03:04:05.123456+00:00"},
      {duration_cast<system_clock::duration>(5us), "2026-01-02T03:04:05.000005+00:00"},
      {duration_cast<system_clock::duration>(123456789ns), "2026-01-02T03:04:05.123456789+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(run::rfc3339_utc(system_clock::time_point(base.time_since_epoch()) + c.extra),
              c.text);
  }
  // The current time has an unpredictable number of fraction digits, so only the shape can be
  // checked.
  EXPECT_TRUE(std::regex_match(
      run::rfc3339_utc(system_clock::now()),
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
}

TEST(EngineParams, LogsBesideTheDaemonLog) {
  const test_support::TempDir temp("rz-params");
  // The test does not create this folder, so the call below has to make both it and the logs
  // folder inside.
  const auto dir = temp.path() / "state";
  ::setenv("ORVANDB_STATE_DIR", dir.c_str(), 1);
  auto params = run::daemon_engine_params();
  ASSERT_TRUE(params);
  using Pair = orvandb::ServerParameters::Pair;
  // The pairs are compared as a vector, so their order counts too.
  EXPECT_EQ(params->pairs(),
            (std::vector<Pair>{{"log_file_max_count", "2"},
                               {"log_file_size_limit", "100M"},
                               {"log_dir", (dir / "logs").string()},
                               {"memory_limit", rurezor::daemon::engine_memory_limit()}}));
  EXPECT_FALSE(params->listen_mode.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "logs"));
  // Exact equality: any permission for group or others fails, and so does a missing one for the
  // owner.
  EXPECT_EQ(std::filesystem::status(dir / "logs").permissions(), std::filesystem::perms::owner_all);
  // A plain file where the folder belongs is an error, not a silent success.
  std::filesystem::remove_all(dir);
  // Only the parent is made again, leaving the name "logs" free for a file. The braces on the next
  // line close the stream before the call looks at it.
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "logs") << "x"; }
  EXPECT_FALSE(run::daemon_engine_params());
  ::unsetenv("ORVANDB_STATE_DIR");
}

// The engine's memory: half of the machine's, or of a lower control group
// limit, never below 256 MiB.
TEST(EngineMemory, HalfOfWhatTheProcessMayHave) {
  constexpr std::uint64_t GiB = 1ull << 30, MiB = 1ull << 20;
  struct Case {
    std::uint64_t physical;
    std::optional<std::uint64_t> cgroup;
    std::uint64_t share;
  };
  // The lower of the two sizes is halved: 24 GiB under a 4 GiB limit gives 2 GiB, while a 32 GiB
  // limit on an 8 GiB machine changes nothing. A size or limit of 0 counts as unknown and is left
  // out. Half of 300 MiB would be 150 MiB, so the floor of 256 MiB applies.
  const Case cases[] = {
      {24 * GiB, std::nullopt, 12 * GiB},
      {24 * GiB, 4 * GiB, 2 * GiB},
      {8 * GiB, 32 * GiB, 4 * GiB},
      {0, 2 * GiB, GiB},
      {0, std::nullopt, 256 * MiB},
      {300 * MiB, std::nullopt, 256 * MiB},
      {24 * GiB, 0, 12 * GiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.physical);
    EXPECT_EQ(rurezor::daemon::engine_memory_share(c.physical, c.cgroup), c.share);
  }
  struct Limit {
    const char* text;
    std::optional<std::uint64_t> bytes;
  };
  // The line break at the end of a limit file is accepted, but other trailing text, as in "12x",
  // makes the whole value unreadable.
  const Limit limits[] = {{"max\n", std::nullopt},
                          {"4294967296\n", 4 * GiB},
                          {"9223372036854771712\n", std::nullopt},  // v1's "none"
                          {"", std::nullopt},
                          {"12x", std::nullopt}};
  for (const auto& l : limits) {
    SCOPED_TRACE(l.text);
    EXPECT_EQ(rurezor::daemon::parse_cgroup_memory_limit(l.text), l.bytes);
  }
  EXPECT_EQ(rurezor::daemon::memory_limit_text(12 * GiB), "12288MiB");
  // Part of a MiB is dropped: 1024.5 MiB becomes 1024, so the text never asks for more than the
  // given size.
  EXPECT_EQ(rurezor::daemon::memory_limit_text(GiB + MiB / 2), "1024MiB");
  EXPECT_TRUE(rurezor::daemon::engine_memory_limit().ends_with("MiB"));
}

// The control group limit is the lowest along the process's own group path,
// read from a system root of fixture files.
TEST(EngineMemory, ControlGroupOfTheProcessItself) {
  constexpr std::uint64_t GiB = 1ull << 30;
  const std::string none = "9223372036854771712\n";
  struct Case {
    const char* what;
    std::string self;                                        // proc/self/cgroup
    std::vector<std::pair<std::string, std::string>> files;  // under sys/fs/cgroup
    std::optional<std::uint64_t> limit;
  };
  // In v2 the line starting with "0::" gives the path and memory.max the limit. In v1 the line
  // must list memory among its controllers, and the whole list names the folder, as in
  // "memory,hugetlb". Levels without a file are passed over: in "v2 parent lower" the root has
  // none, and a's 2 GiB beats the 4 GiB of a/b. When both versions apply, the lower result counts,
  // here 3 GiB.
  const std::vector<Case> cases = {
      {"v2 group itself",
       "0::/user.slice/app.scope\n",
       {{"memory.max", "max\n"},
        {"user.slice/memory.max", "max\n"},
        {"user.slice/app.scope/memory.max", "3221225472\n"}},
       3 * GiB},
      {"v2 parent lower",
       "0::/a/b\n",
       {{"a/memory.max", "2147483648\n"}, {"a/b/memory.max", "4294967296\n"}},
       2 * GiB},
      {"v2 no limit", "0::/a\n", {{"a/memory.max", "max\n"}}, std::nullopt},
      {"v1 own group, root unlimited",
       "12:memory:/jobs/run\n4:cpu,cpuacct:/jobs/run\n",
       {{"memory/memory.limit_in_bytes", none},
        {"memory/jobs/memory.limit_in_bytes", none},
        {"memory/jobs/run/memory.limit_in_bytes", "3221225472\n"}},
       3 * GiB},
      {"v1 ancestor lower",
       "7:memory:/a/b\n",
       {{"memory/a/memory.limit_in_bytes", "1073741824\n"},
        {"memory/a/b/memory.limit_in_bytes", "3221225472\n"}},
       GiB},
      {"v1 joined controllers",
       "3:memory,hugetlb:/g\n",
       {{"memory,hugetlb/g/memory.limit_in_bytes", "2147483648\n"}},
       2 * GiB},
      {"v1 and v2 together",
       "0::/u\n9:memory:/m\n",
       {{"u/memory.max", "4294967296\n"}, {"memory/m/memory.limit_in_bytes", "3221225472\n"}},
       3 * GiB},
      {"a group path never climbs out", "0::/../../x\n", {{"x/memory.max", "1073741824\n"}}, GiB},
      {"another controller only",
       "5:cpu:/g\n",
       {{"cpu/g/memory.limit_in_bytes", "1073741824\n"}},
       std::nullopt},
      {"nothing readable", "", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new root for each row keeps the limit files of one row from lowering the result of the
    // next.
    test_support::TempDir root("rz-cgroup");
    root.write("proc/self/cgroup", c.self);
    for (const auto& [name, text] : c.files) root.write("sys/fs/cgroup/" + name, text);
    EXPECT_EQ(rurezor::daemon::cgroup_memory_limit(root.path()), c.limit);
  }
  // Here even proc/self/cgroup is missing, whereas the last row above has an empty one.
  test_support::TempDir empty("rz-cgroup");
  EXPECT_EQ(rurezor::daemon::cgroup_memory_limit(empty.path()), std::nullopt);
}

// Which running daemons a client of this version replaces.
TEST(ClientIsNewer, ReplacesOnlyStrictlyOlderDaemons) {
  struct Case {
    const char* daemon;
    bool replace;
  };
  // Follows semantic versioning: a pre-release such as 0.5.5-rc.1 ranks below 0.5.5 and is
  // replaced, while build metadata after "+" makes no difference. Text that is not a full, exact
  // version, such as "0.5" or "00.5.4", never leads to a replacement.
  const Case cases[] = {
      {"0.5.5", false},  {"0.6.0", false},     {"1.0.0", false},  {"0.5.5+build7", false},
      {"0.5.4", true},   {"0.5.5-rc.1", true}, {"0.4.99", true},  {"0.5.5-alpha", true},
      {"dev", false},    {"", false},          {"v0.5.4", false}, {"0.5", false},
      {" 0.5.4", false}, {"0.5.4 ", false},    {"00.5.4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.daemon);
    EXPECT_EQ(spawn::client_is_newer("0.5.5", c.daemon), c.replace);
  }
}

}  // namespace
