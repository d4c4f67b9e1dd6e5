// Connection strings and endpoint descriptors.

#include <gtest/gtest.h>

#include "orvandb/core/client/config.hpp"
#include "orvandb/core/client/endpoint.hpp"

namespace orvandb::core {
namespace {

TEST(EndpointParse, TcpForms) {
  struct Case {
    const char* text;
    const char* host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"localhost:7483", "localhost", 7483},
      {"qnl.tcp://127.0.0.1:auto", "127.0.0.1", 0},
      {"tcp.libpq://h:+80", "h", 80},
      {"[::1]:7483", "::1", 7483},
      {"::1:7483", "::1", 7483},
      {"[]:5", "", 5},
      {"QNL.TCP://h:1", "QNL.TCP://h", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = Endpoint::parse(c.text);
    ASSERT_TRUE(e) << e.error().message;
    ASSERT_TRUE(e->as_tcp());
    EXPECT_EQ(e->as_tcp()->host, c.host);
    EXPECT_EQ(e->as_tcp()->port, c.port);
  }
  // Display puts the brackets back around a host with colons, so the port can still be told apart.
  EXPECT_EQ(Endpoint::parse("[::1]:7483")->display(), "[::1]:7483");
}

TEST(EndpointParse, Refusals) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"[::1]", "Missing port in: '[::1]'"},
      {"[::1", "Invalid IPv6 address format: '[::1'"},
      {":7483", "Host cannot be empty"},
      {"localhost", "Invalid endpoint format: 'localhost'. Expected 'host:port'"},
      {"qnl.tcp://", "Invalid endpoint format: ''. Expected 'host:port'"},
      {"h:65536", "Invalid port number: '65536'"},
      {"h:", "Invalid port number: ''"},
      {"h:-1", "Invalid port number: '-1'"},
      {"h:80x", "Invalid port number: '80x'"},
      {"qnl.pipe://./pipe/", "Named pipe name cannot be empty"},
      {"qnl.pipe://h",
       "Invalid named pipe format: 'qnl.pipe://h'. Expected 'qnl.pipe://<host>/pipe/<name>'"},
      {"qnl.domain://x", "Unix domain sockets are not supported on this platform"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = Endpoint::parse(c.text);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, ClientErrorKind::Connection);
    EXPECT_EQ(e.error().message, c.message);
  }
}

TEST(EndpointParse, NamedPipes) {
  auto e = Endpoint::parse("qnl.pipe://./pipe/orvan-12");
  ASSERT_TRUE(e && e->as_pipe());
  EXPECT_EQ(e->as_pipe()->host, ".");
  EXPECT_EQ(e->as_pipe()->name, "orvan-12");
  // Display uses the Windows pipe path, not the form that was parsed.
  EXPECT_EQ(e->display(), "\\\\.\\pipe\\orvan-12");
  auto empty_host = Endpoint::parse("qnl.pipe:///pipe/x");
  ASSERT_TRUE(empty_host && empty_host->as_pipe());
  EXPECT_EQ(empty_host->as_pipe()->host, "");
}

TEST(ConfigParse, ConnectionStrings) {
  // user goes to its own field and x=1 joins the options behind the built-in format code. The
  // empty part between the two ampersands and the y without a value are skipped.
  auto c = Config::parse("h:5000/sales?user=u&x=1&&y");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->host, "h");
  EXPECT_EQ(c->port, 5000);
  EXPECT_EQ(c->database, std::optional<std::string>("sales"));
  EXPECT_EQ(c->user, std::optional<std::string>("u"));
  StartupParams expected_options = {{"result_format_code", "OrvanBinary"}, {"x", "1"}};
  EXPECT_EQ(c->options, expected_options);
  // A slash with nothing after it means no database, not an empty name.
  auto slash = Config::parse("h/");
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->host, "h");
  EXPECT_FALSE(slash->database);
  EXPECT_EQ(Config::parse("h:abc").error(), "invalid port number");
  // Unlike Endpoint::parse, which refuses ":7483", the configuration takes an empty host.
  auto empty_host = Config::parse(":5");
  ASSERT_TRUE(empty_host);
  EXPECT_EQ(empty_host->host, "");
  EXPECT_EQ(empty_host->port, 5);
}

TEST(ConfigStartupParams, OrderAndNoPassword) {
  EXPECT_EQ(Config{}.startup_params(), (StartupParams{{"result_format_code", "OrvanBinary"}}));
  // User and database come first wherever they stand in the string. The given result_format_code
  // does not replace the default but follows it, so the list holds both.
  auto c = Config::parse("h/db?password=secret&application_name=app&user=u&result_format_code=X");
  ASSERT_TRUE(c);
  StartupParams expected = {{"user", "u"},
                            {"database", "db"},
                            {"application_name", "app"},
                            {"result_format_code", "OrvanBinary"},
                            {"result_format_code", "X"}};
  EXPECT_EQ(c->startup_params(), expected);
  // The password is kept in the configuration although the startup parameters leave it out.
  EXPECT_EQ(c->password, std::optional<std::string>("secret"));
}

}  // namespace
}  // namespace orvandb::core
