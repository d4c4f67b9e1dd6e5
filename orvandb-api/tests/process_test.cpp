// The engine server process against small stand-in engines written as shell
// scripts, so that every handshake failure can be produced on purpose.

#include "orvandb/process.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "process/command_line.hpp"
#include "process/executable_lookup.hpp"
#include "process/process_start.hpp"
#include "temp_dir.hpp"

namespace orvandb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using process_detail::StartLimits;
using testing::TempDir;

// What a fake engine does once it has its callback address.
std::string fake_engine(const std::string& behaviour) {
  // The script records its pid and arguments next to itself, so each fake needs its own folder.
  // The loop then picks the argument after --callback-connection, and `hp` is that address without
  // its scheme. The pid is written before `behaviour` runs, and an `exec` in it keeps the same
  // pid.
  return R"(#!/bin/bash
dir=$(dirname "$0")
echo $$ > "$dir/pid"
printf '%s\n' "$@" > "$dir/argv"
prev=""; cb=""
for a in "$@"; do [ "$prev" = "--callback-connection" ] && cb="$a"; prev="$a"; done
hp=${cb#qnl.tcp://}
)" + behaviour +
         "\n";
}

const std::string kConnect = R"(exec 3<>/dev/tcp/${hp%:*}/${hp##*:})";
// Answers the descriptor, then runs until the callback connection closes.
std::string replying(const std::string& printf_bytes) {
  // The caller supplies the length byte as part of the bytes. Backslashes are doubled in C++ so
  // that the shell's printf is what decodes them. The final cat blocks until the other side
  // closes, which lets the script end by itself on shutdown.
  return kConnect + "\nprintf '" + printf_bytes + "' >&3\ncat <&3 >/dev/null\n";
}

pid_t pid_in(const TempDir& dir) {
  std::ifstream in(dir.path() / "pid");
  // Remains -1 when the file is missing or empty, and gone() then answers false.
  pid_t pid = -1;
  in >> pid;
  return pid;
}

// Gone and reaped: a zombie still answers signal 0.
bool gone(pid_t pid) {
  // The sign is tested first because kill() with -1 addresses every process it may signal. Only
  // ESRCH counts, since EPERM would mean that the process exists.
  return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// No child of this test is left, running or unreaped: also true of a fake
// stopped before it got as far as writing its pid file.
bool no_child_left() {
  // waitpid() returns 0 while a child still runs and a pid for one that had not been reaped; it
  // fails with ECHILD only when there are no children.
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// One argument per line, without the program itself, so index 0 is the first argument.
std::vector<std::string> argv_in(const TempDir& dir) {
  std::ifstream in(dir.path() / "argv");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The first limit covers the wait for the engine to connect back, the second the reading of its
// descriptor.
Result<OrvanProcess> start_fake(const TempDir& dir, const std::string& behaviour,
                                StartLimits limits = {10s, 10s},
                                std::optional<ServerParameters> params = std::nullopt) {
  auto exe = dir.write("orvand", fake_engine(behaviour), true);
  auto started = process_detail::start_process(exe, params, limits);
  // A start failure carries a kind besides the error. Only the error is passed on here, so the
  // test that needs the kind calls start_process() itself.
  if (!started) return std::unexpected(std::move(started).error().error);
  return std::move(*started);
}

TEST(OrvanProcessStart, ReadsTheDescriptorAndStopsTheEngine) {
  TempDir dir;
  // 0x1a is 26: 10 bytes of scheme, 15 of address and the newline. Scheme and newline must both be
  // gone from the endpoint.
  auto proc = start_fake(dir, replying("\\x1aqnl.tcp://localhost:54321\\n"));
  ASSERT_TRUE(proc) << proc.error().display();
  EXPECT_EQ(proc->endpoint().value(), "localhost:54321");
  ASSERT_TRUE(proc->connection_endpoint());
  ASSERT_NE(proc->connection_endpoint()->as_tcp(), nullptr);
  EXPECT_EQ(proc->connection_endpoint()->as_tcp()->port, 54321);
  EXPECT_FALSE(proc->grpc_endpoint());
  EXPECT_FALSE(proc->has_exited());
  // Read while the engine runs, to have a pid to look for once it is stopped.
  const pid_t pid = pid_in(dir);
  ASSERT_TRUE(proc->shutdown(5s));
  EXPECT_TRUE(gone(pid));
  EXPECT_TRUE(proc->has_exited());
  EXPECT_TRUE(proc->shutdown(5s));  // nothing left to stop
}

TEST(OrvanProcessStart, ExactCommandLineWithTheDaemonsParameters) {
  TempDir dir;
  ServerParameters params;
  // Underscores in the names become hyphens on the command line, as in --log-file-max-count=2.
  params.set("log_file_max_count", "2");
  params.set("log_file_size_limit", "100M");
  params.set("log_dir", dir.path().string());
  params.use_tcp = true;
  auto proc = start_fake(dir, replying("\\x0f127.0.0.1:54321"), {10s, 10s}, params);
  ASSERT_TRUE(proc) << proc.error().display();
  const auto argv = argv_in(dir);
  ASSERT_GE(argv.size(), 4u);
  EXPECT_EQ(argv[0], "run");
  EXPECT_EQ(argv[1], "--callback-connection");
  // The port differs from run to run, so only the part before it is compared.
  EXPECT_TRUE(argv[2].starts_with("qnl.tcp://127.0.0.1:"));
  const std::vector<std::string> rest(argv.begin() + 3, argv.end());
  // The defaults come first and the caller's pairs follow in the order they were set. The caller's
  // log_dir is the only --log-dir here; no default one is added beside it.
  const std::vector<std::string> expected{"--listen-connection",
                                          "qnl.tcp://localhost:0",
                                          "--init-user=quenlo_internal_user",
                                          "--language=en_US",
                                          "--log-config=file,json,all,orvand,0",
                                          "--date-style=MDY",
                                          "--date-style-lenient=false",
                                          "--no-password",
                                          "--default-database-version=3",
                                          "--log-file-max-count=2",
                                          "--log-file-size-limit=100M",
                                          "--log-dir=" + dir.path().string()};
  EXPECT_EQ(rest, expected);
  EXPECT_EQ(proc->log_dir(), dir.path());
}

TEST(OrvanProcessStart, EngineThatNeverCallsBackTimesOutAndIsReaped) {
  TempDir dir;
  // With exec, sleep takes over the script's process, so stopping that one pid leaves no separate
  // sleep behind.
  auto proc = start_fake(dir, "exec sleep 600", {300ms, 2s});
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().display(),
            "internal error: Timeout waiting for Orvan to connect to callback listener. Orvan may "
            "have failed to start - check orvand logs for details.");
  EXPECT_TRUE(no_child_left());
}

TEST(OrvanProcessStart, EngineThatEndsWhileStartingIsSeenAtOnce) {
  TempDir dir;
  // A time-out far beyond any test's time: only seeing the exit ends the wait.
  auto proc = start_fake(dir, "exit 3", {600s, 2s});
  ASSERT_FALSE(proc);
  // The text differs from the time-out's, so a start that gave up waiting could not pass for one
  // that saw the exit.
  EXPECT_EQ(proc.error().display(),
            "internal error: Orvan exited before it connected to the callback listener. Orvan "
            "failed to start - check orvand logs for details.");
  EXPECT_TRUE(no_child_left());
}

struct HandshakeFailure {
  const char* name;
  std::string behaviour;
  std::string message;
  // Only the silent engine has to outwait it; the others answer at once.
  std::chrono::milliseconds read_timeout = 10s;
};

TEST(OrvanProcessStart, BadHandshakesFailAndReapTheChild) {
  // The first byte is the announced length: 0, then 9 for "localhost", then 4 for a, a colon, 0xff
  // and 1, which puts the bad byte at index 2. The last case announces 32 bytes, sends 3 and
  // closes. The cases that end in sleep leave a live child that the failed start has to stop
  // itself.
  const HandshakeFailure cases[] = {
      {"empty descriptor", kConnect + "\nprintf '\\x00' >&3\nexec sleep 600",
       "internal error: Orvan sent empty endpoint descriptor"},
      {"no colon", kConnect + "\nprintf '\\x09localhost' >&3\nexec sleep 600",
       "internal error: Invalid connection descriptor format: 'localhost'. Expected "
       "'<scheme>://host:port' or 'qnl.domain://<dir>/domain/<name>'"},
      {"invalid utf-8", kConnect + "\nprintf '\\x04a:\\xff1' >&3\nexec sleep 600",
       "internal error: Invalid UTF-8 in endpoint descriptor: invalid utf-8 sequence of 1 bytes "
       "from index 2"},
      {"silent after connecting", kConnect + "\nexec sleep 600",
       "connection error: Failed to read endpoint length from Orvan", 300ms},
      {"short descriptor then close", kConnect + "\nprintf '\\x20abc' >&3\nexit 0",
       "connection error: Failed to read endpoint descriptor from Orvan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto proc = start_fake(dir, c.behaviour, {10s, c.read_timeout});
    ASSERT_FALSE(proc);
    EXPECT_EQ(proc.error().display(), c.message);
    // The scripts write their pid before they connect, so by the time a handshake has failed the
    // file is there to read.
    EXPECT_TRUE(gone(pid_in(dir)));
  }
}

TEST(OrvanProcessShutdown, KillsAnEngineThatIgnoresTheClosedCallback) {
  TempDir dir;
  // The fake ignores SIGTERM, closes its own end of the callback and loops without ever looking at
  // it, so neither a closed connection nor a polite signal stops it.
  auto proc = start_fake(dir, kConnect +
                                  "\ntrap '' TERM\nprintf '\\x0f127.0.0.1:54321' >&3\nexec 3>&-\n"
                                  "while true; do sleep 0.05; done");
  ASSERT_TRUE(proc) << proc.error().display();
  const pid_t pid = pid_in(dir);
  // Having to kill the engine after the 200 ms still counts as a successful shutdown.
  ASSERT_TRUE(proc->shutdown(200ms));
  EXPECT_TRUE(gone(pid));
}

TEST(OrvanProcessShutdown, HasExitedSeesADeadEngineAndNeverSignalsItAgain) {
  TempDir dir;
  auto proc = start_fake(dir, kConnect + "\nprintf '\\x0f127.0.0.1:54321' >&3\nexit 0");
  ASSERT_TRUE(proc) << proc.error().display();
  const pid_t pid = pid_in(dir);
  // Polls for up to 20 seconds, 1000 rounds of 20 ms, and stops at the first sign of the exit.
  for (int i = 0; i < 1000 && !proc->has_exited(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(proc->has_exited());
  // An unreaped child would still answer signal 0, so has_exited() must have collected it as well
  // as noticed it.
  EXPECT_TRUE(gone(pid));
  // Once reaped, the pid may be given to an unrelated process, so shutdown has to succeed here
  // without sending a signal.
  EXPECT_TRUE(proc->shutdown(std::nullopt));
}

TEST(OrvanProcessStart, UnstartableExecutableIsAConnectionError) {
  TempDir dir;
  // The file exists but lacks the execute permission, so the lookup succeeds and the launch fails.
  // A missing path, tried below, fails earlier and as a configuration error.
  auto exe = dir.write("orvand", "not a program", false);
  auto proc = OrvanProcess::start(exe);
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().display(),
            "connection error: Failed to start Orvan server at " + exe.string());
  auto missing = OrvanProcess::start(dir.path() / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "configuration error: Orvan executable not found at: " +
                                           (dir.path() / "nowhere").string());
}

// Only an engine that is not there is a missing engine: one that is there
// and fails, whatever its path says, is another failure.
TEST(OrvanProcessStart, FailureKindSaysWhetherTheEngineWasMissing) {
  using Kind = StartFailure::Kind;
  TempDir dir;
  struct Case {
    const char* name;
    std::filesystem::path executable;
    Kind kind;
  };
  // The folder name contains "orvand" in all three paths, so a kind guessed from the path or from
  // the error text would come out wrong.
  const Case cases[] = {
      {"no file at the path", dir.path() / "orvand-tools" / "orvand", Kind::ExecutableNotFound},
      {"not executable", dir.write("orvand-tools/plain", "not a program", false), Kind::Other},
      {"ends while starting", dir.write("orvand-tools/engine", fake_engine("exit 3"), true),
       Kind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = process_detail::start_process(c.executable, std::nullopt, {10s, 2s});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, c.kind) << started.error().error.display();
  }
  EXPECT_TRUE(no_child_left());
}

// --- executable lookup ---

using process_detail::locate_executable;

TEST(LocateExecutable, FolderAndFileForms) {
  TempDir dir;
  const auto plain = dir.write("bin/orvand", "", true);
  // The second argument takes the place of ORVAND_PATH and the third is the folder where the
  // upward search begins. Passing them in leaves the real environment untouched.
  EXPECT_EQ(locate_executable(std::nullopt, (dir.path() / "bin").string(), std::nullopt).value(),
            plain);
  // Once both names exist in the folder, the one with .exe is preferred. Naming the plain file
  // directly, as below, still gives the plain file.
  const auto exe = dir.write("bin/orvand.exe", "", true);
  EXPECT_EQ(locate_executable(std::nullopt, (dir.path() / "bin").string(), std::nullopt).value(),
            exe);
  EXPECT_EQ(locate_executable(std::nullopt, plain.string(), std::nullopt).value(), plain);
  // P missing, P.exe present.
  const auto other = dir.write("x/engine.exe", "", true);
  EXPECT_EQ(
      locate_executable(std::nullopt, (dir.path() / "x/engine").string(), std::nullopt).value(),
      other);
}

TEST(LocateExecutable, MissingTargetsAreConfigErrors) {
  TempDir dir;
  fs::create_directories(dir.path() / "empty");
  const auto folder = (dir.path() / "empty").string();
  // A folder without the engine and a path that does not exist get different messages; the second
  // lists what was checked.
  auto r = locate_executable(std::nullopt, folder, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "configuration error: ORVAND_PATH set to '" + folder +
                                     "' but orvand not found in that directory");
  const auto file = (dir.path() / "nothing").string();
  r = locate_executable(std::nullopt, file, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "configuration error: ORVAND_PATH set to '" + file +
                                     "' but orvand executable not found (checked: " + file + ")");
}

TEST(LocateExecutable, UnsetOrUndecodableVariableSearchesAncestors) {
  TempDir dir;
  // Sets the modes outright, so the result does not depend on the umask of whoever runs the tests.
  // The lookup refuses folders that others may write to.
  fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::replace);
  const auto found = dir.write(".orvand/current/orvand", "", true);
  fs::permissions(dir.path() / ".orvand", fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(dir.path() / ".orvand/current", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(dir.path() / "a/b");
  // The search climbs from a/b through a to the folder that holds .orvand.
  EXPECT_EQ(locate_executable(std::nullopt, std::nullopt, dir.path() / "a/b").value(), found);
  // These bytes are not valid UTF-8; such a value counts as unset and does not end the lookup with
  // an error.
  EXPECT_EQ(locate_executable(std::nullopt, std::string("\xff\xfe"), dir.path() / "a/b").value(),
            found);
  // The nearest ancestor wins, the working directory itself included.
  const auto nearer = dir.write("a/b/.orvand/current/orvand", "", true);
  fs::permissions(dir.path() / "a/b/.orvand", fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(dir.path() / "a/b/.orvand/current", fs::perms::owner_all,
                  fs::perm_options::replace);
  EXPECT_EQ(locate_executable(std::nullopt, std::nullopt, dir.path() / "a/b").value(), nearer);
}

TEST(LocateExecutable, RefusesACandidateOthersCouldHavePlanted) {
  TempDir dir;
  dir.write(".orvand/current/orvand", "", true);
  // Opens the folder to writing by everyone. The engine in it is then passed over, and the error
  // reads as if none had been found.
  fs::permissions(dir.path() / ".orvand/current", fs::perms::all, fs::perm_options::replace);
  auto r = locate_executable(std::nullopt, std::nullopt, dir.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with(
      "configuration error: ORVAND_PATH is not set. Point it at a orvand executable"));
}

// --- command line ---

std::vector<std::string> command_line(const std::optional<ServerParameters>& params) {
  // 4242 acts as the process id, which ends up in the pipe name when TCP is not used.
  const auto choices = process_detail::choose(params, 4242);
  auto argv =
      process_detail::build_command_line("/x/orvand", 999, params, choices, fs::path("/work"));
  // Skips the program, "run", and the two connection options with their values: six entries that
  // the tests using this helper do not compare.
  return {argv.begin() + 6, argv.end()};
}

TEST(CommandLine, DefaultsWithoutParameters) {
  // Without a log_dir from the caller, the working folder becomes the log folder.
  const std::vector<std::string> expected{"--init-user=quenlo_internal_user",
                                          "--language=en_US",
                                          "--log-config=file,json,all,orvand,0",
                                          "--date-style=MDY",
                                          "--date-style-lenient=false",
                                          "--log-dir=/work",
                                          "--no-password",
                                          "--default-database-version=3"};
  EXPECT_EQ(command_line(std::nullopt), expected);
  const auto choices = process_detail::choose(std::nullopt, 1);
  // The recorded folder has to match the --log-dir passed to the engine, or callers would look for
  // logs in the wrong place.
  EXPECT_EQ(process_detail::record_log_dir(std::nullopt, choices, fs::path("/work")),
            fs::path("/work"));
}

TEST(CommandLine, CallerPairsAndReservedNames) {
  ServerParameters p;
  // Being present is enough: even with the value "false" the defaults are left out, as the short
  // result below shows.
  p.set("no_default_parameters", "false");
  // An empty value gives a bare flag without an equals sign.
  p.set("verbose", "");
  p.set("init-user", "bob");
  // This name and callback_connection are reserved for the process code, so the caller's values
  // are dropped.
  p.set("listen_connection", "x");
  p.set("callback_connection", "y");
  EXPECT_EQ(command_line(p), (std::vector<std::string>{"--verbose", "--init-user=bob"}));

  ServerParameters q;
  q.set("init-user", "bob");  // a hyphen is not the reserved spelling
  const auto argv = command_line(q);
  // The default stays in front and the caller's option is added last, so both are on the line.
  EXPECT_EQ(argv.front(), "--init-user=quenlo_internal_user");
  EXPECT_EQ(argv.back(), "--init-user=bob");
}

TEST(CommandLine, ListenDescriptorsAndGrpcDefaults) {
  ServerParameters p;
  // Listening on both yields two descriptors joined by a comma, the second with the given port. As
  // TCP is off, the first is a pipe named after the 4242 passed to choose().
  p.listen_mode = ListenMode::both(9000);
  p.use_tcp = false;
  const auto choices = process_detail::choose(p, 4242);
  const auto argv = process_detail::build_command_line("/x/orvand", 999, p, choices, std::nullopt);
  EXPECT_EQ(argv[5], "qnl.pipe://./pipe/orvan-4242,tcp.grpc://127.0.0.1:9000");
  EXPECT_EQ(argv[7], "--grpc-threads=4");
  EXPECT_EQ(argv[8], "--grpc-persist-results=true");
  // With neither a caller's log_dir nor a working folder, the option is left out altogether.
  for (const auto& a : argv) EXPECT_FALSE(a.starts_with("--log-dir"));
}

// --- descriptors ---

TEST(ParseConnectionDescriptor, Forms) {
  // Known schemes are removed and text without one passes unchanged. Pipe paths also become
  // Windows paths with backslashes, while the domain form keeps its leading slash.
  const std::pair<const char*, const char*> ok[] = {
      {"qnl.tcp://localhost:54321", "localhost:54321"},
      {"qnl.pipe://./pipe/orvan-4242", R"(\\.\pipe\orvan-4242)"},
      {"qnl.domain:///run/domain/x", "/run/domain/x"},
      {"tcp.grpc://127.0.0.1:9", "127.0.0.1:9"},
      {"tcp://h:1", "h:1"},
      {"h:2", "h:2"},
  };
  for (const auto& [in, out] : ok) {
    SCOPED_TRACE(in);
    EXPECT_EQ(process::parse_connection_descriptor(in).value(), out);
  }
  // A scheme with nothing after it is an error, not an empty address.
  EXPECT_FALSE(process::parse_connection_descriptor("qnl.tcp://"));
}

TEST(EndpointFromDescriptor, TcpPipeAndFallback) {
  // The port is parsed as a number, so a leading plus is accepted and disappears when it is
  // printed.
  auto tcp = process::endpoint_from_descriptor(std::nullopt, "127.0.0.1:+80");
  EXPECT_EQ(tcp.display(), "127.0.0.1:80");
  // A given pipe name decides the result, and the descriptor beside it is not used.
  auto pipe = process::endpoint_from_descriptor(std::string("orvan-1"), "whatever");
  ASSERT_NE(pipe.as_pipe(), nullptr);
  EXPECT_EQ(pipe.as_pipe()->name, "orvan-1");
  // More than one colon, a port just above 65535 and a port that is no number all lead to the
  // default address, not to an error.
  for (const char* odd : {"::1:5432", "h:65536", "h:x"}) {
    SCOPED_TRACE(odd);
    EXPECT_EQ(process::endpoint_from_descriptor(std::nullopt, odd).display(), "localhost:7483");
  }
}

TEST(ServerParameters, SetReplacesInPlace) {
  ServerParameters p;
  p.set("a", "1");
  p.set("b", "2");
  p.set("a", "3");
  // "a" takes its new value but keeps its first place. The order matters because the command line
  // follows it.
  EXPECT_EQ(p.pairs(), (std::vector<ServerParameters::Pair>{{"a", "3"}, {"b", "2"}}));
  EXPECT_TRUE(p.contains("b"));
  // Names are compared with regard to case.
  EXPECT_FALSE(p.contains("B"));
}

}  // namespace
}  // namespace orvandb
