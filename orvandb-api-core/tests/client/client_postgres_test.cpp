// The blocking client against a real PostgreSQL 15 server: the cases only it
// has. Those it shares with the asynchronous client run over both drivers in
// both_clients_postgres_test.cpp.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "capture_sink.hpp"
#include "orvandb/core/client/client.hpp"
#include "orvandb/core/log.hpp"
#include "orvandb/core/protocol/codes.hpp"
#include "postgres_suite.hpp"
#include "test_postgres.hpp"
#include "test_support/ports.hpp"

namespace orvandb::core {
namespace {

using test::AuthMethod;
using test::CaptureSink;
using test::TestPostgres;
namespace codes = protocol;

class AgainstPostgres : public test::PostgresSuite<AgainstPostgres> {
 protected:
  static Client connect(AuthMethod method = AuthMethod::Trust) {
    auto client = Client::connect_tcp(pg_->config(method));
    EXPECT_TRUE(client) << client.error().display();
    return std::move(*client);
  }
};

// Only the blocking client logs the notices a server sends.
TEST_F(AgainstPostgres, NoticesAreLogged) {
  Client client = connect();
  ASSERT_TRUE(client.simple_query("DO $$ BEGIN RAISE NOTICE 'rz-notice-%', 42; END $$"));
  bool seen = false;
  for (const auto& line : sink_->lines()) {
    seen = seen || (line.find("server-notice") != std::string::npos &&
                    line.find("rz-notice-42") != std::string::npos &&
                    line.find("NOTICE") != std::string::npos);
  }
  EXPECT_TRUE(seen);
}

TEST_F(AgainstPostgres, HolderCutShortByAnExceptionPoisonsTheConnection) {
  Client client = connect();
  auto slot = client.connection_handle().lock();
  ASSERT_TRUE(slot);
  try {
    auto guard = detail::lock_connection(slot);
    ASSERT_TRUE(guard);
    throw std::runtime_error("cut short mid-exchange");
  } catch (const std::runtime_error&) {
  }
  for (int i = 0; i < 2; ++i) {
    auto refused = client.simple_query("SELECT 1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ClientErrorKind::Connection);
    EXPECT_EQ(refused.error().message, "connection mutex poisoned");
  }
  EXPECT_FALSE(client.query_stream("SELECT 1", 1, codes::format::kBinary));
}

TEST_F(AgainstPostgres, CancelToAnEndpointThatNoLongerListens) {
  test_support::ClosedPort closed;
  auto refused = send_cancel_request(Endpoint::tcp("127.0.0.1", closed.port()), BackendKey{1, 2});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClientErrorKind::Connection);
  EXPECT_NE(
      refused.error().message.find("failed to connect for cancel request to " + closed.address()),
      std::string::npos);
}

// The server closes a cancel connection once it has acted on the request;
// returning before that close would let a late cancel hit the next statement.
TEST(CancelRequest, ReturnsOnlyAfterTheServerClosed) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::atomic<bool> acted{false};
  std::thread server([&] {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    char buf[16];
    std::size_t got = 0;
    while (got < sizeof buf) {
      const ssize_t n = ::recv(c, buf + got, sizeof buf - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    acted.store(true);
    ::close(c);
  });
  auto sent = send_cancel_request(Endpoint::tcp("127.0.0.1", ntohs(a.sin_port)), BackendKey{7, 9});
  EXPECT_TRUE(sent);
  EXPECT_TRUE(acted.load());
  server.join();
  ::close(listener);
}

// A text is refused by its length before it is read (by either client: the
// refusal is the operations', operation_test.cpp).
TEST_F(AgainstPostgres, TextsLongerThanAMessageMayCarryAreRefusedBeforeSending) {
  // An untouched private mapping: the refusal reads the length only, so no
  // page of the 1 GiB text is ever made.
  const std::size_t size = (std::size_t{1} << 30) + 1;
  void* text = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(text, MAP_FAILED);
  const std::string_view sql(static_cast<const char*>(text), size);
  Client client = connect();
  auto simple = client.simple_query(sql);
  auto stream = client.query_stream(sql, 16, codes::format::kBinary);
  ::munmap(text, size);
  ASSERT_FALSE(simple);
  EXPECT_EQ(simple.error().kind, ClientErrorKind::Conversion);
  EXPECT_NE(simple.error().message.find("a statement may be at most"), std::string::npos);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind, ClientErrorKind::Conversion);
  EXPECT_FALSE(client.is_desynchronized());
  auto rows = client.simple_query("SELECT 1");
  ASSERT_TRUE(rows) << rows.error().display();
}

}  // namespace
}  // namespace orvandb::core
