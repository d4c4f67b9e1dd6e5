/*
 * Drives the daemon's line-based health protocol over real loopback sockets, from both ends. The
 * server tests start a TestHealthServer, send raw bytes or use the client functions, then compare
 * the reply lines and the server's shared state: stop flag, error flag and idle clock. The client
 * tests turn this round and let a one-shot FakePeer give canned replies, or aim at a port where
 * nothing listens. Waits on sockets are bounded, so a silent peer shows up as a failed check and
 * not as a hang.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/health.hpp"
#include "daemon/tcp.hpp"
#include "test_health_server.hpp"
#include "test_support/ports.hpp"

namespace {

using namespace std::chrono_literals;
using rurezor::daemon::DaemonInfo;
using rurezor::daemon::UniqueFd;
using rurezor::testing::TestHealthServer;
namespace health = rurezor::daemon::health;
namespace tcp = rurezor::daemon::tcp;

// The health port is left at 0 here; the STATUS check expects the port the server really got in
// its place.
DaemonInfo sample_info() {
  return DaemonInfo{4242, "127.0.0.1:54321", 0, "2026-01-02T03:04:05+00:00", "0.5.5"};
}

// Returns a value, so it can't use ASSERT; a failed connection is recorded and an empty descriptor
// handed back.
UniqueFd connect_to(std::uint16_t port) {
  auto c = tcp::connect_loopback(port, 2s);
  EXPECT_TRUE(c);
  return c ? std::move(*c) : UniqueFd();
}

void send_raw(int fd, std::string_view data) {
  ASSERT_TRUE(tcp::write_all(fd, data));
}

// The line feed stays in the result. End of stream gives an empty string, which tests use to see
// that the server has closed.
std::string read_reply(int fd) {
  auto line = tcp::read_line(fd, 3s, 1 << 20);
  EXPECT_TRUE(line);
  return line ? *line : std::string();
}

// True when the peer closed (end of stream or reset) within the wait.
bool peer_closes(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  // A time-out counts as still open.
  if (::poll(&p, 1, wait_ms) <= 0) return false;
  char buf[64];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  // Reply bytes give n > 0 and so false, which lets callers check "closed" and "without a reply"
  // in one call. A reset counts as closing, since TCP may send one when a socket is closed with
  // input unread.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST(HealthServer, AnswersEachCommandExactly) {
  TestHealthServer server(sample_info());
  struct Case {
    const char* sent;
    std::string reply;
  };
  std::string status = R"({"pid":4242,"orvand_endpoint":"127.0.0.1:54321","health_port":)" +
                       std::to_string(server.port()) +
                       R"(,"started_at":"2026-01-02T03:04:05+00:00","version":"0.5.5"})";
  // Blanks around a command are dropped, Unicode ones included, but case and inner words matter.
  // The cases share one server, so STOP has to come last.
  const Case cases[] = {
      {"PING\n", "PONG rurezor-ize 0.5.5\n"},
      {"  PING \r\n", "PONG rurezor-ize 0.5.5\n"},
      {"\xC2\xA0PING\xE3\x80\x80\n", "PONG rurezor-ize 0.5.5\n"},
      {"ping\n", "ERR unknown command\n"},
      {"\n", "ERR unknown command\n"},
      {"PING PING\n", "ERR unknown command\n"},
      {"STATUS\n", status + "\n"},
      {"HEARTBEAT\n", "OK\n"},
      {"REPORT_ORVAND_ERROR\n", "OK\n"},
      // A repeated STOP is answered too. It goes on the same connection, as a
      // stopping listener soon takes no new ones.
      {"STOP\nSTOP\n", "STOPPING\nSTOPPING\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    auto fd = connect_to(server.port());
    send_raw(fd.get(), c.sent);
    std::string replies;
    // One read for each line feed in the expected text, so the STOP case reads two replies.
    for (auto n = std::ranges::count(c.reply, '\n'); n > 0; --n) replies += read_reply(fd.get());
    EXPECT_EQ(replies, c.reply);
  }
  EXPECT_TRUE(server.state().is_stop_requested());
  // Taking the error flag also clears it, hence true and then false.
  EXPECT_TRUE(server.state().take_orvand_error());
  EXPECT_FALSE(server.state().take_orvand_error());
}

TEST(HealthServer, ServesSeveralCommandsOnOneConnection) {
  TestHealthServer server(sample_info());
  auto fd = connect_to(server.port());
  send_raw(fd.get(), "PING\nSTATUS\nHEARTBEAT\n");
  EXPECT_EQ(read_reply(fd.get()), "PONG rurezor-ize 0.5.5\n");
  // The first 11 characters are {"pid":4242, enough to tell the STATUS reply from its neighbours.
  EXPECT_EQ(read_reply(fd.get()).substr(0, 11), R"({"pid":4242)");
  EXPECT_EQ(read_reply(fd.get()), "OK\n");
  // A last line without a line feed is answered when the stream ends.
  send_raw(fd.get(), "REPORT_ORVAND_ERROR");
  ::shutdown(fd.get(), SHUT_WR);
  // The write side is shut but the read side still open, so the answer arrives, followed by end of
  // stream.
  EXPECT_EQ(read_reply(fd.get()), "OK\n");
  EXPECT_EQ(read_reply(fd.get()), "");
}

TEST(HealthServer, StatusShowsReplacedRecord) {
  TestHealthServer server(sample_info());
  auto info = server.info().get();
  info.orvand_endpoint = "127.0.0.1:1";
  server.info().set(info);
  auto reply = health::send_health_command_default(server.port(), "STATUS");
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find(R"("orvand_endpoint":"127.0.0.1:1")"), std::string::npos);
}

TEST(HealthServer, HeartbeatResetsIdleTime) {
  TestHealthServer server(sample_info());
  // The idle clock restarts when the heartbeat is served, so afterwards it
  // shows no more than the time since the heartbeat was sent, however slowly
  // the machine runs.
  std::this_thread::sleep_for(50ms);
  // Makes sure the clock had run up at least 50 ms, or the later bound would prove little.
  ASSERT_GE(server.state().idle_elapsed(), 50ms);
  // Taken before sending, so the reset can't be earlier. With sent at 51 ms, the reset at 52 and
  // the check at 55, idle is 3 ms against a bound of 4.
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(health::send_health_command_default(server.port(), "HEARTBEAT"));
  EXPECT_LE(server.state().idle_elapsed(), std::chrono::steady_clock::now() - sent);
  ASSERT_TRUE(health::send_health_command_default(server.port(), "PING"));
  ASSERT_TRUE(health::send_health_command_default(server.port(), "STATUS"));
  EXPECT_FALSE(server.state().is_stop_requested());
}

TEST(HealthServer, ClosesOverlongLineWithoutReply) {
  TestHealthServer server(sample_info());
  auto fd = connect_to(server.port());
  // Goes past the limit with no line feed, so the server must give up on length alone.
  send_raw(fd.get(), std::string(health::kMaxCommandLine + 100, 'A'));
  EXPECT_TRUE(peer_closes(fd.get(), 3000));
  // Ten megabytes without a line feed: the server stops reading long before.
  auto big = connect_to(server.port());
  std::string chunk(64 * 1024, 'B');
  std::size_t sent = 0;
  while (sent < 10u * 1024 * 1024) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would kill the test run; MSG_DONTWAIT keeps a full buffer from blocking for good.
    ssize_t n = ::send(big.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{big.get(), POLLOUT, 0};
      // Buffers full and no room for three seconds: the server has stopped reading, which ends the
      // loop as a closed connection does.
      if (::poll(&p, 1, 3000) <= 0) break;
      continue;
    }
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  EXPECT_LT(sent, 10u * 1024 * 1024);
  // The listener keeps serving others.
  EXPECT_EQ(health::ping_daemon(server.port(), 5s, 5s), "0.5.5");
}

TEST(HealthServer, IllFormedUtf8EndsConnection) {
  TestHealthServer server(sample_info());
  auto fd = connect_to(server.port());
  // The byte FF can't occur in UTF-8. The line gets no ERR reply, unlike an unknown command.
  send_raw(fd.get(), "PI\xFFNG\n");
  EXPECT_TRUE(peer_closes(fd.get(), 3000));
}

TEST(HealthServer, SilentClientIsDisconnectedAfterReadTimeOut) {
  TestHealthServer server(sample_info());
  auto fd = connect_to(server.port());
  // The two waits bracket the server's read time-out: still open after 3 s, closed before about 7
  // s in all.
  EXPECT_FALSE(peer_closes(fd.get(), 3000));
  EXPECT_TRUE(peer_closes(fd.get(), 4000));
}

TEST(HealthServer, AnotherUsersPeerGetsNoAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  TestHealthServer server(sample_info());
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  // The child leaves through _exit, so its copy of the server object is never destroyed there.
  pid_t pid = ::fork();
  if (pid == 0) {
    // As "nobody": ask the daemon to stop.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto reply = health::send_health_command(server.port(), "STOP", 2s, 6s);
    // R is a reply, E a close without one, F a failed exchange; E and F both pass.
    char verdict = reply ? (reply->empty() ? 'E' : 'R') : 'F';
    ssize_t ignored = ::write(result[1], &verdict, 1);
    (void)ignored;
    ::_exit(0);
  }
  ::close(result[1]);
  char verdict = '?';
  // The parent's write end is closed by now, so a child that died before writing gives 0 bytes and
  // a failure, not an endless wait.
  ASSERT_EQ(::read(result[0], &verdict, 1), 1);
  ::close(result[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Closed without a reply (or reset), and the daemon goes on.
  EXPECT_NE(verdict, 'R');
  EXPECT_FALSE(server.state().is_stop_requested());
  EXPECT_EQ(health::send_health_command_default(server.port(), "PING").value_or(""),
            "PONG rurezor-ize 0.5.5\n");
}

// A one-shot peer that answers the first line with a fixed reply.
class FakePeer {
 public:
  // The listener is bound before the thread starts, so port() is valid at once and an early
  // connection waits in the queue.
  explicit FakePeer(std::string reply) {
    auto l = health::bind_health_listener(0);
    port_ = l->port;
    listener_ = std::move(l->fd);
    thread_ = std::thread([this, reply] {
      pollfd p{listener_.get(), POLLIN, 0};
      // Bounds the thread's life when nobody connects; the destructor's join relies on it.
      if (::poll(&p, 1, 5000) <= 0) return;
      UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      (void)tcp::read_line(c.get(), 2s, 4096);
      (void)tcp::write_all(c.get(), reply);
    });
  }
  // Joins before the members go, as the thread uses listener_ through this.
  ~FakePeer() { thread_.join(); }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  UniqueFd listener_;
  std::uint16_t port_;
  std::thread thread_;
};

TEST(PingDaemon, ReadsVersionOfOurPongOnly) {
  struct Case {
    const char* reply;
    std::optional<std::string> version;
  };
  // A pong without a version still counts as ours and gives an empty string; nullopt means another
  // program or no pong.
  const Case cases[] = {
      {"PONG rurezor-ize 0.5.5\n", "0.5.5"},
      {"PONG rurezor-ize\n", ""},
      {"  PONG   rurezor-ize  0.6.0 extra words\r\n", "0.6.0"},
      {"PONG otherprog 0.5.5\n", std::nullopt},
      {"ERR unknown command\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    FakePeer peer(c.reply);
    EXPECT_EQ(health::ping_daemon(peer.port(), 5s, 5s), c.version);
  }
}

TEST(SendHealthCommand, RepliesAsTheyCame) {
  TestHealthServer server(sample_info());
  EXPECT_EQ(health::send_health_command_default(server.port(), "HEARTBEAT").value_or("?"), "OK\n");
  FakePeer silent("");
  // The "?" fallback keeps a failed call apart from a peer that closed without a word, which is a
  // success with an empty reply.
  EXPECT_EQ(health::send_health_command(silent.port(), "PING", 5s, 5s).value_or("?"), "");
}

TEST(SendHealthCommand, FailsWhenNothingListens) {
  test_support::ClosedPort closed;
  const std::uint16_t port = closed.port();
  EXPECT_FALSE(health::send_health_command(port, "PING", 300ms, 300ms));
  EXPECT_FALSE(health::ping_daemon(port, 300ms, 300ms));
}

TEST(ReportOrvandError, GoesToBasePort) {
  TestHealthServer server(sample_info());
  ::setenv("ORVANDB_DAEMON_PORT", std::to_string(server.port()).c_str(), 1);
  health::report_orvand_error_to_daemon();
  // The call reports nothing back, so the server's flag is the evidence that it arrived.
  EXPECT_TRUE(server.state().take_orvand_error());
  test_support::ClosedPort dead;
  ::setenv("ORVANDB_DAEMON_PORT", std::to_string(dead.port()).c_str(), 1);
  health::report_orvand_error_to_daemon();  // returns normally
  ::unsetenv("ORVANDB_DAEMON_PORT");
}

TEST(BindHealthListener, PortInUseIsAnError) {
  TestHealthServer server(sample_info());
  auto second = health::bind_health_listener(server.port());
  ASSERT_FALSE(second);
  // The system's error code is kept, so callers can tell a taken port from other failures.
  EXPECT_TRUE(second.error().is(std::errc::address_in_use));
}

}  // namespace
