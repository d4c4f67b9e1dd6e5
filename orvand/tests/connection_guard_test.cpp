// Who may connect to the engine and what a connection can cost it, tried
// as an attacker would: another local user, silent and half-finished
// start-ups, announced lengths without bodies, NUL bytes inside texts. The
// engine runs as its own process; another user is `nobody`.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/orvand_process.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace orvand::testing;

// Runs `body` in a child process as the user nobody; its exit code.
int run_as_nobody(const std::function<int()>& body) {
  passwd* pw = ::getpwnam("nobody");
  // 200 and 201 lie apart from the small codes that the bodies return, so a failed set-up is not
  // taken for a result of the check.
  if (pw == nullptr) return 200;
  return test_support::run_in_child(
      [&] {
        // The order matters: once the uid is given up, the process may no longer change its
        // groups. Dropping the extra groups first keeps the child from retaining the caller's. All
        // three calls need the rights of root.
        if (::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0)
          return 201;
        return body();
      },
      202, 203);
}

// 0 when the first answer to a start-up is FATAL 28000 followed by a close.
int expect_refused(RawClient& c) {
  // The outcome is a number because this runs in a child process, where a failed gtest check would
  // not reach the parent: 1 is no error message, 2 a wrong one, 3 a connection left open.
  c.send_raw(RawClient::startup_packet({{"user", "quenlo_internal_user"}}));
  auto m = c.read();
  if (!m || m->tag != 'E') return 1;
  if (error_field(m->body, 'S') != "FATAL" || error_field(m->body, 'C') != "28000") return 2;
  return c.closed_by_server() ? 0 : 3;
}

std::string psql_as(const std::string& user, const OrvandProcess& engine, const std::string& sql) {
  // An empty user runs psql as the user of the tests itself, with no runuser in front.
  std::string prefix = user.empty() ? "" : "runuser -u " + user + " -- ";
  // With -A and -t only bare values are printed, so a result can be compared as "42" and a
  // newline; -w keeps psql from stopping at a password prompt. The statement stands in double
  // quotes within a shell command, so it must not contain any itself.
  return run_command(prefix + "env PGCONNECT_TIMEOUT=10 psql -X -A -t -w \"" + engine.conninfo() +
                     "\" -c \"" + sql + "\"")
      .output;
}

// Gives the resident memory in KiB, or -1 when the process has no status file or no such line.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Makes the start of a message without its body, to announce bytes that are not sent. The length
// counts its own four bytes: 4 is an empty body, and 8 a body of four bytes.
std::string header(char tag, std::uint32_t length) {
  std::string h(1, tag);
  put32(h, length);
  return h;
}

class ConnectionGuard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A low connection limit and a deadline of one second bring both limits within reach of a
    // short test.
    engine_ = std::make_unique<OrvandProcess>(
        std::vector<std::string>{"--max-connections=8", "--authentication-timeout=1"});
  }
  static void TearDownTestSuite() { engine_.reset(); }
  static int port() { return engine_->port(); }
  inline static std::unique_ptr<OrvandProcess> engine_;
};

TEST_F(ConnectionGuard, AnotherUserIsRefusedBeforeTheStartupIsAnswered) {
  // psql as another user: no session, so no file of the engine's user.
  std::string out = psql_as("nobody", *engine_, "SELECT count(*) FROM read_text('/etc/shadow')");
  EXPECT_NE(out.find("FATAL"), std::string::npos) << out;
  EXPECT_NE(out.find("serves only the operating-system user who runs it"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("\n1\n"), std::string::npos) << out;
  // Raw sockets: every first packet, cancel requests included, gets the refusal.
  EXPECT_EQ(run_as_nobody([] {
              // Connects inside the child, after the change of user, so that the socket belongs to
              // nobody.
              RawClient c(port());
              return expect_refused(c);
            }),
            0);
  EXPECT_EQ(run_as_nobody([] {
              RawClient c(port());
              std::string ssl;
              // The length 8 covers itself and the number after it, so the packet carries no user
              // name. The refusal cannot depend on start-up parameters.
              put32(ssl, 8);
              put32(ssl, 80877103);
              c.send_raw(ssl);
              auto m = c.read();
              return m && m->tag == 'E' && error_field(m->body, 'C') == "28000" ? 0 : 1;
            }),
            0);
  // The engine's own user is served.
  EXPECT_EQ(psql_as("", *engine_, "SELECT 41 + 1"), "42\n");
}

TEST(ConnectionGuardPipe, AnotherUserIsRefusedOnTheUnixSocket) {
  test_support::TempDir temp("orvand-pipe-guard");
  const auto& runtime = temp.path();
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // The variable is set just around the start, as the new process takes its environment then; the
  // socket so lands below the temporary folder. The pid in the name keeps runs side by side apart.
  OrvandProcess engine({"--listen-connection", "qnl.tcp://localhost:0,qnl.pipe://./pipe/guard-" +
                                                   std::to_string(::getpid())});
  ::unsetenv("XDG_RUNTIME_DIR");
  auto path = runtime / "orvan-pipe" / ("guard-" + std::to_string(::getpid()));
  // Opened wide on purpose: the engine itself must still tell users apart.
  ::chmod(runtime.c_str(), 0755);
  ::chmod(path.parent_path().c_str(), 0755);
  ::chmod(path.c_str(), 0777);
  // Called both in the child, after the change of user, and in the test's own process. It gives -1
  // when the connection fails.
  auto connect_pipe = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies one byte less than the array holds; as the structure was zeroed, the path keeps its
    // end.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    return fd;
  };
  EXPECT_EQ(run_as_nobody([&] {
              int fd = connect_pipe();
              // 10 is kept apart from 12 so that a connection stopped by folder rights does not
              // pass for a refusal by the engine.
              if (fd < 0) return 10;
              std::string p = RawClient::startup_packet({{"user", "u"}});
              // The refusal may already have come and the socket closed, so the send
              // can fail; what matters is what was answered.
              (void)::send(fd, p.data(), p.size(), MSG_NOSIGNAL);
              char buf[512];
              ssize_t n = ::recv(fd, buf, sizeof buf, 0);
              // An error (-1) and a closed connection (0) both become an empty text, which fails
              // the check below.
              std::string got(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
              return !got.empty() && got[0] == 'E' && got.find("28000") != std::string::npos ? 0
                                                                                             : 12;
            }),
            0);
  int own = connect_pipe();
  ASSERT_GE(own, 0);
  std::string p = RawClient::startup_packet({{"user", "u"}});
  ASSERT_EQ(::send(own, p.data(), p.size(), MSG_NOSIGNAL), static_cast<ssize_t>(p.size()));
  char first = 0;
  ASSERT_EQ(::recv(own, &first, 1, 0), 1);
  // R opens the authentication answer, so the owner gets past the check that gave nobody an E on
  // the same socket.
  EXPECT_EQ(first, 'R');
  ::close(own);
}

TEST_F(ConnectionGuard, StartupHasADeadline) {
  // Nothing sent, half a length, half a packet: each ends with a FATAL.
  std::string half_packet;
  // Announces 40 bytes but only 8 are sent, the length among them, so the engine is left waiting
  // for 32 more.
  put32(half_packet, 40);
  put32(half_packet, 196608);
  // The two zero bytes need their explicit length; without it the string would end at the first
  // one and repeat the empty case.
  for (const std::string& sent : {std::string(), std::string("\0\0", 2), half_packet}) {
    SCOPED_TRACE(sent.size());
    RawClient c(port());
    if (!sent.empty()) c.send_raw(sent);
    auto m = c.read();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->tag, 'E');
    EXPECT_EQ(error_field(m->body, 'M'), "canceling authentication due to timeout");
    EXPECT_TRUE(c.closed_by_server());
  }
}

TEST_F(ConnectionGuard, SilentSocketsLockNoOneOut) {
  // Opened before the crowd, to show that making room does not cost a running session its place.
  RawClient before(port());
  before.startup();
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 400; ++i) {
    // A refused connection ends the crowd early, which is no failure as long as 300 sockets are
    // open.
    try {
      silent.push_back(std::make_unique<RawClient>(port()));
    } catch (const std::exception&) {
      break;
    }
  }
  ASSERT_GE(silent.size(), 300u);
  // A session that was open goes on.
  before.query("SELECT 1");
  EXPECT_EQ(tags(before.read_until_ready()), "TDCZ");
  // A new client gets in while the silent sockets are still open (the
  // oldest start-ups make room); it may have to wait for the crowd to be
  // sorted out, never for a start-up deadline.
  bool served = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!served && std::chrono::steady_clock::now() < until) {
    // Each try takes a new connection, since one that was turned away cannot be used again.
    RawClient c(port());
    auto ms = c.startup();
    // Z as the last message means that the start-up went through. Anything else, an empty answer
    // included, leads to another try after 200 ms.
    if (!ms.empty() && ms.back().tag == 'Z') {
      c.query("SELECT 2");
      served = tags(c.read_until_ready()) == "TDCZ";
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  EXPECT_TRUE(served);
}

TEST_F(ConnectionGuard, AnnouncedLengthsTakeNoMemoryBeforeTheirBytes) {
  // Measured before the clients connect, so that the difference below holds their whole cost. The
  // check after it also catches the -1 of a failed reading.
  const long start = rss_kib(engine_->pid());
  ASSERT_GT(start, 0);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<RawClient>(port()));
    clients.back()->startup();
    // Announces a body of 1 GiB, of which seven bytes follow. Memory taken by the announced length
    // would come to 4 GiB for the four clients.
    clients.back()->send_raw(header('Q', (1u << 30) + 4));
    clients.back()->send_raw("SELECT ");
  }
  // A round trip on another connection lets the sessions reach their reads.
  RawClient probe(port());
  probe.startup();
  probe.query("SELECT 1");
  EXPECT_EQ(tags(probe.read_until_ready()), "TDCZ");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long grown = rss_kib(engine_->pid()) - start;
  // The limit is 256 MiB: a quarter of one announced body, yet with room for the ordinary growth
  // of five sessions.
  EXPECT_LT(grown, 256 * 1024) << "KiB";
}

TEST_F(ConnectionGuard, ALengthItsTypeCannotHaveIsRefusedAtOnce) {
  struct Case {
    const char* name;
    char tag;
    std::uint32_t length;
  };
  // The lengths include their own four bytes: CopyDone with 5 has one byte too many, and the Query
  // length is one more than the memory test above announces.
  const Case kCases[] = {
      {"Sync with a body", 'S', 8},
      {"Flush with a body", 'H', 1000},
      {"Terminate with a body", 'X', 100},
      {"CopyDone with a body", 'c', 5},
      {"Execute of 1 MiB", 'E', 1u << 20},
      {"Describe of 1 MiB", 'D', 1u << 20},
      {"Close of 1 MiB", 'C', 1u << 20},
      {"CopyFail of 1 MiB", 'f', 1u << 20},
      {"Query beyond 1 GiB", 'Q', (1u << 30) + 5},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    // A new connection for each case, because a FATAL error ends the session.
    RawClient c(port());
    c.startup();
    c.send_raw(header(k.tag, k.length));  // the body never comes
    auto m = c.read();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(error_field(m->body, 'S'), "FATAL");
    EXPECT_EQ(error_field(m->body, 'C'), "08P01");
    EXPECT_EQ(error_field(m->body, 'M'), "invalid message length");
  }
}

TEST_F(ConnectionGuard, NulInsideATextIsAnErrorAndTheSessionGoesOn) {
  RawClient c(port());
  c.startup();
  // A temporary table lasts only as long as its session, so reading it after each error proves
  // that the session is still the same one.
  c.query("CREATE TEMP TABLE kept AS SELECT 7 AS v");
  ASSERT_EQ(tags(c.read_until_ready()), "CZ");
  const std::string nul("\0", 1);
  // A Bind body made by hand: empty portal and statement names, no parameter formats, one value of
  // three bytes, no result formats. The 3 counts the zero byte in the middle, so the message
  // itself is well formed.
  std::string bind_with_nul = cstr("") + cstr("");
  put16(bind_with_nul, 0);
  put16(bind_with_nul, 1);
  put32(bind_with_nul, 3);
  bind_with_nul += "a" + nul + "b";
  put16(bind_with_nul, 0);
  // The text has a zero byte inside and another at its end, so a reader that stops at the first
  // one would see a shorter statement and leave bytes over.
  std::string parse_with_nul = cstr("") + "SELECT 'a" + nul + "b'" + nul;
  put16(parse_with_nul, 0);
  std::string parse_for_bind = cstr("") + cstr("SELECT $1::TEXT");
  put16(parse_for_bind, 0);
  struct Case {
    const char* name;
    std::string bytes;
    const char* tags;
  };
  const Case kCases[] = {
      {"simple query", frame('Q', "SELECT 'a" + nul + "b'" + nul), "EZ"},
      {"table name in a query", frame('Q', "SELECT * FROM \"t" + nul + "\"" + nul), "EZ"},
      {"parse", frame('P', parse_with_nul) + frame('S', ""), "EZ"},
      {"bind parameter", frame('P', parse_for_bind) + frame('B', bind_with_nul) + frame('S', ""),
       "1EZ"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    c.send_raw(k.bytes);
    auto ms = c.read_until_ready();
    ASSERT_EQ(tags(ms), k.tags);
    // The error stands just before Z, whether or not a 1 came first.
    const auto& e = ms[ms.size() - 2];
    EXPECT_EQ(error_field(e.body, 'S'), "ERROR");
    EXPECT_EQ(error_field(e.body, 'C'), "22021");
    c.query("SELECT v FROM kept");
    auto after = c.read_until_ready();
    ASSERT_EQ(tags(after), "TDCZ");
    // The integer 7 as four raw bytes, lowest first; the length is given because the value
    // contains zeros.
    EXPECT_EQ(data_row_cells(after[1].body)[0], std::string("\x07\0\0\0", 4));
  }
}

TEST_F(ConnectionGuard, CopyFailIsBoundedAndItsReasonKeepsTheMessageWhole) {
  RawClient c(port());
  c.startup();
  c.query("CREATE TABLE copied (x INTEGER)");
  ASSERT_EQ(tags(c.read_until_ready()), "CZ");
  c.query("COPY copied FROM STDIN WITH (FORMAT ARROWSTREAM)");
  auto g = c.read();
  ASSERT_TRUE(g && g->tag == 'G');
  // Seven bytes with a zero in the middle, then the end of the text. The zero is left out of the
  // error and the part behind it is kept, hence "gaveup".
  c.send_raw(frame('f', std::string("gave\0up", 7) + std::string(1, '\0')));
  auto ms = c.read_until_ready();
  ASSERT_EQ(tags(ms), "EZ");
  EXPECT_EQ(error_field(ms[0].body, 'M'), "COPY from stdin failed: gaveup");
  c.query("SELECT count(*) FROM copied");
  EXPECT_EQ(tags(c.read_until_ready()), "TDCZ");

  c.query("COPY copied FROM STDIN WITH (FORMAT ARROWSTREAM)");
  g = c.read();
  ASSERT_TRUE(g && g->tag == 'G');
  // Announces a reason of 1 MiB; the refusal has to come from the length alone, during a copy as
  // well as outside one.
  c.send_raw(header('f', (1u << 20) + 4));  // its body never comes
  auto m = c.read();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(error_field(m->body, 'S'), "FATAL");
  EXPECT_EQ(error_field(m->body, 'M'), "invalid message length");
}

TEST_F(ConnectionGuard, ErrorsShowQuotedUserTextAsItIs) {
  test_support::TempDir temp("orvand-scrub");
  const auto& dir = temp.path();
  std::string path = (dir / "connection closed.csv").string();
  RawClient c(port());
  c.startup();
  // Neither the file nor the table exists, so both statements fail. Their names hold words that
  // network errors also use, and the message must still show them unchanged.
  for (const std::string& sql :
       {"SELECT * FROM read_csv('" + path + "')", std::string("SELECT * FROM \"broken pipe\"")}) {
    SCOPED_TRACE(sql);
    c.query(sql);
    auto ms = c.read_until_ready();
    ASSERT_EQ(tags(ms), "EZ");
    std::string msg = error_field(ms[0].body, 'M');
    EXPECT_TRUE(msg.find("connection closed.csv") != std::string::npos ||
                msg.find("\"broken pipe\"") != std::string::npos)
        << msg;
  }
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  // A missing file gives a mode that none of the checks expects, so it fails them and does not go
  // unnoticed.
  if (::stat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

TEST(EngineFiles, LogAndDatabasesAreTheOwnersAlone) {
  test_support::TempDir temp("orvand-files");
  const auto& base = temp.path();
  ::chmod(base.c_str(), 0755);
  // Neither folder exists yet, so the engine has to create both levels, and the rights of each are
  // checked.
  auto made = base / "new" / "logs";
  {
    OrvandProcess engine({}, made);
    RawClient c(engine.port());
    c.startup();
    std::string db = (base / "d.orvan").string();
    c.query("CREATE DATABASE \"" + db + "\"");
    ASSERT_EQ(tags(c.read_until_ready()), "CZ");
    c.query("ATTACH DATABASE \"" + db + "\" AS \"d\"");
    ASSERT_EQ(tags(c.read_until_ready()), "CZ");
    c.query("CREATE TABLE d.public.t AS SELECT 1 AS x");
    c.read_until_ready();
    EXPECT_EQ(mode_of(made), 0700u);
    EXPECT_EQ(mode_of(made.parent_path()), 0700u);
    EXPECT_EQ(mode_of(made / "orvand.log"), 0600u);
    EXPECT_EQ(mode_of(db), 0600u);
    // The engine may have no write-ahead log at this moment, so its rights are checked only when
    // it is there.
    if (std::filesystem::exists(db + ".wal")) {
      EXPECT_EQ(mode_of(db + ".wal"), 0600u);
    }
  }
  // A log left readable by an older run is narrowed, not followed or replaced.
  auto old_dir = base / "old";
  std::filesystem::create_directory(old_dir);
  ::chmod(old_dir.c_str(), 0755);
  { std::ofstream(old_dir / "orvand.log") << "earlier line\n"; }
  ::chmod((old_dir / "orvand.log").c_str(), 0644);
  {
    OrvandProcess engine({}, old_dir);
    EXPECT_EQ(mode_of(old_dir / "orvand.log"), 0600u);
    EXPECT_EQ(mode_of(old_dir), 0755u);  // a folder that existed keeps its rights
    // The old line still stands at the very start, so the log was added to and not begun anew.
    EXPECT_EQ(engine.log_text().rfind("earlier line\n", 0), 0u);
  }
}

}  // namespace

namespace {

TEST(ConnectionGuardPipe, ASocketFolderOfAnotherUserIsNotUsed) {
  test_support::TempDir temp("orvand-pipe-foreign");
  const auto& runtime = temp.path();
  // The folder is made before the engine starts and handed to another user, which needs the rights
  // of root.
  auto folder = runtime / "orvan-pipe";
  std::filesystem::create_directory(folder);
  passwd* pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::chown(folder.c_str(), pw->pw_uid, pw->pw_gid), 0);
  ::chmod(folder.c_str(), 0777);
  auto logs = runtime / "logs";
  // Runs the engine to its end, since it is expected to give up. Its log goes to a different
  // folder, so that the reason can still be written and read.
  auto r = run_command("XDG_RUNTIME_DIR=" + runtime.string() + " " + orvand_path() +
                       " run --listen-connection qnl.pipe://./pipe/p --log-dir=" + logs.string());
  EXPECT_EQ(r.code, 1);
  std::ifstream in(logs / "orvand.log");
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("not a private folder of this user"), std::string::npos) << log;
  // The refusal must come before any socket is made in that folder.
  EXPECT_FALSE(std::filesystem::exists(folder / "p"));
}

}  // namespace
