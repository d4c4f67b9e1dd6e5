// Reading who listens on a loopback port from the kernel's TCP tables.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/health.hpp"
#include "orvandb/core/client/client.hpp"
#include "platform/peer_owner.hpp"

namespace {

using platform::loopback_listener_owners;

// Little-endian text as the kernel prints it: 127.0.0.1 is 0100007F.
constexpr const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:1D3D 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "2285 1 00000000d0addbb2 100 0 0 10 0\n"
    // The same port, connected (not listening): a client's socket.
    "   1: 0100007F:1D3D 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000     0        0 "
    "2286 1 00000000d0addbb3 20 4 30 10 -1\n"
    // Listening on the wildcard.
    "   2: 00000000:1D3E 00000000:0000 0A 00000000:00000000 00:00000000 00000000    33        0 "
    "2287 1 00000000d0addbb4 100 0 0 10 0\n"
    // Listening on another host address: a loopback client cannot reach it.
    "   3: 0A00020F:1D3F 00000000:0000 0A 00000000:00000000 00:00000000 00000000    44        0 "
    "2288 1 00000000d0addbb5 100 0 0 10 0\n"
    // 127.0.0.2 is loopback too.
    "   4: 0200007F:1D3F 00000000:0000 0A 00000000:00000000 00:00000000 00000000    55        0 "
    "2289 1 00000000d0addbb6 100 0 0 10 0\n";

constexpr const char* kTcp6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    // "::" on port 0x1D40.
    "   0: 00000000000000000000000000000000:1D40 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  1001        0 3001 1 0000000000000000 100 0 0 10 0\n"
    // "::1" on port 0x1D41.
    "   1: 00000000000000000000000001000000:1D41 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  1002        0 3002 1 0000000000000000 100 0 0 10 0\n"
    // "::ffff:127.0.0.1" on port 0x1D42.
    "   2: 0000000000000000FFFF00000100007F:1D42 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  1003        0 3003 1 0000000000000000 100 0 0 10 0\n"
    // "fe80::1" on port 0x1D42: not reachable from loopback.
    "   3: 000080FE000000000000000001000000:1D42 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  1004        0 3004 1 0000000000000000 100 0 0 10 0\n";

// A row counts when its port matches, its state is 0A (listening) and its address can be reached
// over loopback. For port 0x1D42 that keeps uid 1003 and drops 1004. Empty or malformed tables
// give an empty list, not an error.
TEST(LoopbackListenerOwners, ReadsTheListenersOwnerByPort) {
  struct Case {
    const char* table;
    std::uint16_t port;
    std::vector<unsigned long> owners;
  } cases[] = {
      {kTcp, 0x1D3D, {1000}},  // the connected socket on the same port is not a listener
      {kTcp, 0x1D3E, {33}},    // wildcard
      {kTcp, 0x1D3F, {55}},    // another host's address left out, 127.0.0.2 kept
      {kTcp, 0x1D50, {}},      // nothing listens
      {kTcp6, 0x1D40, {1001}},
      {kTcp6, 0x1D41, {1002}},
      {kTcp6, 0x1D42, {1003}},
      {"", 0x1D3D, {}},
      {"heading only\n", 0x1D3D, {}},
      {"heading\n   0: garbage\n", 0x1D3D, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loopback_listener_owners(c.table, c.port), c.owners) << c.table << " " << c.port;
  }
}

TEST(LoopbackListenerOwners, FindsThisProcesssOwnListener) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the kernel picks a free one. getsockname then writes it back into
  // addr, which the connect below reuses as it stands; ntohs is needed only for the lookup.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const auto port = ntohs(addr.sin_port);
  EXPECT_EQ(platform::loopback_listener_owner(port), ::geteuid());

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // No accept is needed: the kernel completes the handshake for a connection waiting in the listen
  // backlog.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const auto owner = platform::server_owner(client);
  EXPECT_TRUE(owner.local);
  EXPECT_EQ(owner.port, port);
  EXPECT_TRUE(owner.trusted());
  ::close(client);
  ::close(fd);
}

// A listener of another OS user (`nobody`, by a child that gives up root):
// it reports on `report` how many bytes its first connection sent.
class ForeignListener {
 public:
  static constexpr uid_t kNobody = 65534;

  // Forks the child and waits until it listens. One pipe brings the port back, the other the byte
  // count. If the pipes cannot be made, port_ stays 0, which the tests check before they go on.
  ForeignListener() {
    int ready[2], report[2];
    if (::pipe(ready) != 0 || ::pipe(report) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(report[0]);
      // The group goes first, because a process that has given up root may no longer change it.
      // The child leaves with _exit so that it does not run the test program's exit handlers or
      // flush its copied buffers.
      if (::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0)
        ::_exit(2);
      // The socket must be made after the change of user, since the kernel records its owner at
      // creation.
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        ::_exit(3);
      const std::uint16_t port = ntohs(a.sin_port);
      (void)!::write(ready[1], &port, sizeof port);
      const int conn = ::accept(fd, nullptr, nullptr);
      std::uint32_t total = 0;
      char buf[4096];
      // Waits up to ten seconds for each piece of data. A close by the client wakes poll and makes
      // read return 0, so the count normally goes out at once; a client that stays open and silent
      // delays it by the full wait.
      pollfd p{conn, POLLIN, 0};
      // Whatever arrives before the client gives up and closes.
      while (::poll(&p, 1, 10000) == 1) {
        const ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        total += static_cast<std::uint32_t>(n);
      }
      (void)!::write(report[1], &total, sizeof total);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(report[1]);
    report_ = report[0];
    // Blocks until the child writes its port, which it does only after listen succeeded, so a
    // caller can connect straight away. If the child exits early, the read meets end of file,
    // because the parent has closed its own write end, and the port becomes 0.
    if (::read(ready[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(ready[0]);
  }
  ~ForeignListener() {
    // The guard matters: pid_ is -1 when the pipes or the fork failed, and kill(-1) would signal
    // every process this user may signal. SIGKILL also ends a child still blocked in accept, and
    // waitpid reaps it.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  /// The bytes the first connection sent, once it closed.
  std::uint32_t bytes_received() {
    // Needs a connection to have been made, and blocks until the child reports on it. The count
    // can be read once; after that, or if the child died, the pipe is at its end and the result is
    // ~0U, which cannot pass for "nothing sent".
    std::uint32_t total = 0;
    if (::read(report_, &total, sizeof total) != sizeof total) return ~0U;
    return total;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  std::uint16_t port_ = 0;
};

// Only root can switch the child to another user, so without it the tests are skipped rather than
// failed.
class ForeignServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a second OS user needs root to listen as nobody";
  }
};

TEST_F(ForeignServer, IsToldApartAndJudgedUntrusted) {
  ForeignListener other;
  ASSERT_NE(other.port(), 0);
  EXPECT_EQ(platform::loopback_listener_owner(other.port()), ForeignListener::kNobody);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(other.port());
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const auto owner = platform::server_owner(client);
  EXPECT_TRUE(owner.local);
  EXPECT_EQ(owner.uid, ForeignListener::kNobody);
  EXPECT_FALSE(owner.trusted());
  ::close(client);
  // The client is closed first; otherwise the child would keep polling for its full ten seconds
  // before it reports.
  EXPECT_EQ(other.bytes_received(), 0U);
}

TEST_F(ForeignServer, TheEngineClientSendsItNothing) {
  ForeignListener other;
  ASSERT_NE(other.port(), 0);
  orvandb::core::Config config;
  config.host = "127.0.0.1";
  config.port = other.port();
  config.user = "someone";
  // Asks the client to insist on a server run by this user. The connection itself is made, so the
  // refusal has to come before the first byte, which would otherwise carry details such as the
  // user name.
  config.own_user_server = true;
  auto client = orvandb::core::Client::connect_tcp(config);
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().message.find("does not run as this user"), std::string::npos)
      << client.error().message;
  EXPECT_EQ(other.bytes_received(), 0U);
}

TEST_F(ForeignServer, TheHealthProtocolSendsItNothing) {
  ForeignListener other;
  ASSERT_NE(other.port(), 0);
  EXPECT_FALSE(rurezor::daemon::health::ping_daemon(other.port(), std::chrono::seconds(2),
                                                    std::chrono::seconds(2)));
  // A false result proves little alone, because the child never answers and a ping would fail
  // anyway. The zero count shows that nothing was sent.
  EXPECT_EQ(other.bytes_received(), 0U);
}

}  // namespace
