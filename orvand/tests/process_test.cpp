// The engine as a process: its command line, the callback handshake, its
// log, and the ways it ends.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "process/callback.hpp"
#include "process/command_line.hpp"
#include "support/orvand_process.hpp"
#include "support/raw_client.hpp"
#include "test_support/ports.hpp"

namespace {

using namespace orvand;
using namespace orvand::testing;

// Tests the engine from two sides: direct calls to the command line, size and address parsers, and
// runs of the real program. A run test starts an OrvandProcess, mostly talks to it through
// RawClient, closes the callback connection or sends a signal, and waits for the exit before it
// reads the exit status or the log, since a log read earlier could lack the last events. No engine
// is shared between tests. The helper here puts the program name in front, as the parser expects a
// whole argv.
std::vector<std::string> argv_of(std::vector<std::string> rest) {
  rest.insert(rest.begin(), "orvand");
  return rest;
}

TEST(CommandLine, ReadsTheSystemsSwitches) {
  auto cl = process::CommandLine::parse(
      argv_of({"run", "--callback-connection", "qnl.tcp://127.0.0.1:5000", "--listen-connection",
               "qnl.tcp://localhost:0", "--init-user=quenlo_internal_user", "--log-dir=/first",
               "--no-password", "--log_file_max_count=2", "--log-file-size-limit=100M",
               "--some-new-switch=1", "--bare-flag", "--log-dir=/second"}));
  ASSERT_TRUE(cl.has_value());
  EXPECT_EQ(cl->get("callback-connection"), "qnl.tcp://127.0.0.1:5000");
  // Dashes and underscores in a switch name are the same: this one is passed with a dash and read
  // with an underscore, and log_file_max_count the other way round.
  EXPECT_EQ(cl->get("listen_connection"), "qnl.tcp://localhost:0");
  // A switch given twice keeps its last value, so /first is dropped.
  EXPECT_EQ(cl->get("log-dir"), "/second");
  EXPECT_EQ(cl->get("log-file-max-count"), "2");
  EXPECT_TRUE(cl->has("no-password"));
  EXPECT_EQ(cl->get("no-password"), "");
  EXPECT_TRUE(cl->has("bare-flag"));
  // Switches the engine does not know are gathered, not refused. Here bare-flag comes first
  // although it was given second, so the result does not follow the order of the arguments.
  auto unknown = cl->unknown_switches();
  EXPECT_EQ(unknown, (std::vector<std::string>{"bare-flag", "some-new-switch"}));
}

TEST(CommandLine, RefusesAnythingButRun) {
  EXPECT_FALSE(process::CommandLine::parse(argv_of({})).has_value());
  EXPECT_FALSE(process::CommandLine::parse(argv_of({"serve"})).has_value());
  EXPECT_FALSE(process::CommandLine::parse(argv_of({"run", "positional"})).has_value());
  // This switch needs a value, so a line that ends right after it is refused.
  EXPECT_FALSE(process::CommandLine::parse(argv_of({"run", "--callback-connection"})).has_value());
}

TEST(CommandLine, SizesWithUnits) {
  // Units are powers of 1024: 100M is 100 * 1048576 = 104857600, and 5k is 5 * 1024 = 5120. A
  // lower case unit and a B after the unit are taken too.
  EXPECT_EQ(process::parse_size("100M"), 100ULL << 20);
  EXPECT_EQ(process::parse_size("5k"), 5ULL << 10);
  EXPECT_EQ(process::parse_size("2G"), 2ULL << 30);
  EXPECT_EQ(process::parse_size("10MB"), 10ULL << 20);
  EXPECT_EQ(process::parse_size("123"), 123ULL);
  // A unit without digits, or a negative number, gives no value at all instead of zero.
  EXPECT_EQ(process::parse_size("M"), std::nullopt);
  EXPECT_EQ(process::parse_size("-1"), std::nullopt);
}

TEST(CallbackAddress, AcceptsTheThreeForms) {
  for (const char* text : {"qnl.tcp://127.0.0.1:5000", "tcp://127.0.0.1:5000", "127.0.0.1:5000"}) {
    SCOPED_TRACE(text);
    auto a = process::parse_callback_address(text);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->host, "127.0.0.1");
    EXPECT_EQ(a->port, 5000);
  }
  EXPECT_FALSE(process::parse_callback_address("127.0.0.1").has_value());
  // Ports end at 65535. Cut to 16 bits, 99999 would become 34463 and name a wrong port, so it has
  // to be refused.
  EXPECT_FALSE(process::parse_callback_address("127.0.0.1:99999").has_value());
}

TEST(Process, BadCommandLineExitsWithUsage) {
  auto r = run_command(orvand_path() + " serve");
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.output.find("usage: orvand run"), std::string::npos);
}

TEST(Process, HandshakeThenServesThenEndsWhenTheCallbackCloses) {
  OrvandProcess engine;
  // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
  // port open.
  EXPECT_EQ(engine.descriptor().rfind("qnl.tcp://127.0.0.1:", 0), 0u);
  {
    // The inner scope ends the client before the callback closes, so this session ends ahead of
    // the shutdown.
    RawClient c(engine.port());
    c.startup();
    c.query("SELECT 1");
    // One letter for each message: row description, data row, command complete, ready for query.
    EXPECT_EQ(tags(c.read_until_ready()), "TDCZ");
  }
  engine.close_callback();
  ASSERT_TRUE(engine.wait_exit(std::chrono::seconds(5)));
  // The exit code has a meaning only if the process ended by exiting, so that is checked first.
  EXPECT_TRUE(WIFEXITED(engine.exit_status()));
  EXPECT_EQ(WEXITSTATUS(engine.exit_status()), 0);
  std::string log = engine.log_text();
  for (const char* ev : {"\"startup\"", "\"listening\"", "\"handshake\"", "\"session-open\"",
                         "\"session-close\"", "\"shutdown\"", "\"shutdown-complete\""}) {
    EXPECT_NE(log.find(ev), std::string::npos) << ev;
  }
  // The temporary spill directory goes with the process.
  for (const auto& e : std::filesystem::directory_iterator(engine.log_dir())) {
    EXPECT_EQ(e.path().filename().string().rfind("orvand-tmp-", 0), std::string::npos) << e.path();
  }
}

TEST(Process, SignalsStopIt) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    // Each signal ends its engine, so the next one needs a new process.
    OrvandProcess engine;
    ::kill(engine.pid(), sig);
    ASSERT_TRUE(engine.wait_exit(std::chrono::seconds(5)));
    EXPECT_EQ(WEXITSTATUS(engine.exit_status()), 0);
  }
}

TEST(Process, IdleSessionsAreToldOfTheShutdown) {
  OrvandProcess engine;
  RawClient c(engine.port());
  c.startup();
  engine.close_callback();
  // The client has sent no query, so what it reads here was sent by the engine unasked.
  auto m = c.read();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(error_field(m->body, 'C'), "57P01");
  EXPECT_EQ(error_field(m->body, 'S'), "FATAL");
  EXPECT_EQ(error_field(m->body, 'M'), "terminating connection due to administrator command");
  EXPECT_TRUE(engine.wait_exit(std::chrono::seconds(5)));
}

TEST(Process, CallbackClosedMidQueryEndsTheProcess) {
  OrvandProcess engine;
  RawClient c(engine.port());
  c.startup();
  c.query("SELECT count(*) FROM range(100000000000)");
  // Gives the engine time to take up the query. Without the pause the close could come first, and
  // the test would be of an idle session.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  engine.close_callback();
  EXPECT_TRUE(engine.wait_exit(std::chrono::seconds(5)));
  auto m = c.read();
  // The connection may end before a message arrives, so none is accepted, but one that does arrive
  // must tell of the shutdown.
  if (m) {
    EXPECT_EQ(error_field(m->body, 'C'), "57P01");
  }
}

TEST(Process, ValuesOfPasswordsNeverReachTheLog) {
  // The password comes in as a switch, so logging the command line as given would reveal it.
  OrvandProcess engine({"--auth-method=password", "--password=hunter2-secret"});
  engine.close_callback();
  engine.wait_exit(std::chrono::seconds(5));
  EXPECT_EQ(engine.log_text().find("hunter2-secret"), std::string::npos);
}

TEST(Process, LiteralsAndValuesNeverReachTheLogAtTheDebugLevel) {
  OrvandProcess engine;  // started at "all", as the client library starts it
  {
    RawClient c(engine.port());
    c.startup();
    // The text probes share the prefix zq-, so one search of the log finds a leak of any of them,
    // comment included.
    c.query("SELECT 'zq-literal-7731' AS a, 1987654321 AS b, $$zq-dollar$$ /* zq-comment */");
    EXPECT_EQ(tags(c.read_until_ready()), "TDCZ");
    c.query("SELECT CAST('zq-failed-cast' AS INTEGER)");
    EXPECT_EQ(tags(c.read_until_ready()), "EZ");
    // The second insert repeats the key and fails, which brings the value near an error text. Each
    // answer is read to its end so that the next check does not see its messages.
    for (const char* sql :
         {"CREATE TABLE k (id INTEGER PRIMARY KEY)", "INSERT INTO k VALUES (2013572468)",
          "INSERT INTO k VALUES (2013572468)"}) {
      c.query(sql);
      c.read_until_ready();
    }
    c.extended("SELECT E'zq-escape' || 'x'");
    EXPECT_EQ(tags(c.read_until_ready()), "12TDCZ");
    // A parameter value through Bind.
    std::string parse = cstr("") + cstr("SELECT $1::VARCHAR");
    // No parameter types are declared; the cast in the statement gives the type.
    put16(parse, 0);
    std::string bind = cstr("") + cstr("");
    // Zero format codes mean text for all parameters; the next count says that one value follows,
    // as a length and its bytes.
    put16(bind, 0);
    put16(bind, 1);
    const std::string value = "zq-bound-value";
    put32(bind, static_cast<std::uint32_t>(value.size()));
    bind += value;
    put16(bind, 0);
    std::string exec = cstr("");
    put32(exec, 0);
    // No Describe is sent, so the expected tags have no T.
    c.send_raw(frame('P', parse) + frame('B', bind) + frame('E', exec) + frame('S', ""));
    EXPECT_EQ(tags(c.read_until_ready()), "12DCZ");
  }
  engine.close_callback();
  ASSERT_TRUE(engine.wait_exit(std::chrono::seconds(5)));
  const std::string log = engine.log_text();
  // Ten digits: a number a time stamp, a process id or a duration in the
  // log could not hold by chance.
  for (const char* secret : {"zq-", "1987654321", "2013572468"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  }
  // The events keep their names and say what was run.
  EXPECT_NE(log.find("SELECT '?' AS a, ? AS b, '?'"), std::string::npos) << log;
  EXPECT_NE(log.find("\"statement-error-text\""), std::string::npos) << log;
  // Error texts are logged with the value masked, so the kind of failure can still be read.
  EXPECT_NE(log.find("invalid input syntax for type integer ?"), std::string::npos) << log;
  EXPECT_NE(log.find("duplicate key value violates unique constraint ?"), std::string::npos) << log;
}

TEST(Process, LogRotatesAtItsSizeLimit) {
  OrvandProcess engine({"--log-file-size-limit=2K", "--log-file-max-count=3"});
  for (int i = 0; i < 30; ++i) {
    // Thirty sessions must write enough to rotate at least twice, or orvand.2.log would not exist.
    RawClient c(engine.port());
    c.startup();
    c.query("SELECT 'a fairly long statement text so that the debug line fills the log quickly'");
    c.read_until_ready();
  }
  engine.close_callback();
  engine.wait_exit(std::chrono::seconds(5));
  EXPECT_TRUE(std::filesystem::exists(engine.log_dir() / "orvand.log"));
  EXPECT_TRUE(std::filesystem::exists(engine.log_dir() / "orvand.1.log"));
  EXPECT_TRUE(std::filesystem::exists(engine.log_dir() / "orvand.2.log"));
  // The count of three includes the live file: orvand.log, .1 and .2, so a .3 would be one too
  // many.
  EXPECT_FALSE(std::filesystem::exists(engine.log_dir() / "orvand.3.log"));
  // A file may pass the limit by up to 1024 bytes, here 3072 in all.
  EXPECT_LE(std::filesystem::file_size(engine.log_dir() / "orvand.1.log"), 2048u + 1024u);
}

TEST(Process, UnreachableCallbackEndsTheProcessByItself) {
  test_support::TempDir temp("orvand-nocb");
  const auto& dir = temp.path();
  // A port held bound but never listening refuses; the engine gives up after
  // its retries.
  test_support::ClosedPort closed;
  auto start = std::chrono::steady_clock::now();
  auto r = run_command(orvand_path() + " run --callback-connection qnl.tcp://" + closed.address() +
                       " --listen-connection qnl.tcp://localhost:0 --log-dir=" + dir.string());
  auto took = std::chrono::steady_clock::now() - start;
  // Code 1 tells this failure from a bad command line, which ends with 2.
  EXPECT_EQ(r.code, 1);
  EXPECT_LT(took, std::chrono::seconds(30));
}

}  // namespace
