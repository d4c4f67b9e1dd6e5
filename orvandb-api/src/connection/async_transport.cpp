/*
 * Opens the client for an endpoint over gRPC, a named pipe or TCP. connect picks the transport
 * from the endpoint's text and wraps whichever client comes back in Opened, so its caller must ask
 * which one it holds. The TCP entry points share tcp_config for host, port and defaults and
 * open_wire for connecting and error conversion; the pipe and gRPC ones build their own
 * configuration.
 */
#include "orvandb/async_transport.hpp"

#include "async_grpc.hpp"
#include "database_setup.hpp"
#include "orvandb/connection.hpp"
#include "orvandb/core/protocol/message/backend.hpp"

namespace orvandb::async_transport {

// Splits at the last colon and falls back to kDefaultPort instead of failing: "db" gives host "db"
// with the default port, and "db:70000" does the same, since 70000 is above 65535. The host is a
// view into the caller's text, so that text must outlive the result.
std::pair<std::string_view, std::uint16_t> split_host_port(std::string_view text) noexcept {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return {text, kDefaultPort};
  const std::string_view host = text.substr(0, colon);
  const auto port = core::protocol::backend::parse_u64(text.substr(colon + 1));
  if (!port || *port > 65535) return {host, kDefaultPort};
  return {host, static_cast<std::uint16_t>(*port)};
}

namespace {

core::Config tcp_config(std::string_view endpoint, std::optional<std::string> application_name) {
  const auto [host, port] = split_host_port(endpoint);
  core::Config config;
  config.host = std::string(host);
  config.port = port;
  config.user = std::string(kInternalUser);
  config.application_name = std::move(application_name);
  config.own_user_server = true;
  return config;
}

asio::awaitable<Result<core::AsyncClient>> open_wire(core::Config config) {
  auto client = co_await core::AsyncClient::connect(std::move(config));
  if (!client) co_return std::unexpected(Error::from_client_error(std::move(client).error()));
  co_return std::move(*client);
}

}  // namespace

asio::awaitable<Result<Opened>> connect(std::string endpoint, std::string database,
                                        std::optional<std::string> application_name) {
  switch (transport_from_endpoint(endpoint)) {
    case Transport::Grpc: {
      auto grpc = co_await connect_grpc(std::move(endpoint), std::move(database));
      if (!grpc) co_return std::unexpected(std::move(grpc).error());
      co_return Opened(std::move(*grpc));
    }
    case Transport::NamedPipe: {
      auto pipe = co_await connect_named_pipe(std::move(endpoint), std::move(application_name));
      if (!pipe) co_return std::unexpected(std::move(pipe).error());
      co_return Opened(std::move(*pipe));
    }
    // Leaves the switch for the TCP path below, which also takes any endpoint with neither a gRPC
    // nor a pipe prefix.
    case Transport::Tcp:
      break;
  }
  auto tcp = co_await connect_tcp(std::move(endpoint), std::move(application_name));
  if (!tcp) co_return std::unexpected(std::move(tcp).error());
  co_return Opened(std::move(*tcp));
}

asio::awaitable<Result<core::AsyncClient>> connect_tcp(
    std::string endpoint, std::optional<std::string> application_name) {
  co_return co_await open_wire(tcp_config(endpoint, std::move(application_name)));
}

asio::awaitable<Result<core::AsyncClient>> connect_tcp_with_auth(
    std::string endpoint, std::string user, std::string password,
    std::optional<std::string> application_name) {
  core::Config config = tcp_config(endpoint, std::move(application_name));
  // Overrides the kInternalUser that tcp_config filled in; the rest of that configuration stays.
  config.user = std::move(user);
  config.password = std::move(password);
  co_return co_await open_wire(std::move(config));
}

asio::awaitable<Result<core::AsyncClient>> connect_named_pipe(
    std::string endpoint, std::optional<std::string> application_name) {
  // The path is resolved before connecting, so an endpoint that pipe_path rejects returns its
  // error without a connection attempt.
  auto pipe_path = database_setup::pipe_path(endpoint);
  if (!pipe_path) co_return std::unexpected(std::move(pipe_path).error());
  core::Config config;
  config.user = std::string(kInternalUser);
  config.application_name = std::move(application_name);
  config.own_user_server = true;
  auto client = co_await core::AsyncClient::connect_named_pipe(std::move(*pipe_path), config);
  if (!client) co_return std::unexpected(Error::from_client_error(std::move(client).error()));
  co_return std::move(*client);
}

asio::awaitable<Result<core::grpc::GrpcClient>> connect_grpc(std::string endpoint,
                                                             std::string database) {
  auto config = core::grpc::GrpcConfig::from_endpoint(endpoint);
  // No path means no database, not a database named "".
  if (!database.empty()) config.database = std::move(database);
  co_return co_await async_grpc::connect(std::move(config));
}

}  // namespace orvandb::async_transport
