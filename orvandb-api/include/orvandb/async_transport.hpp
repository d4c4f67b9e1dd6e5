#pragma once
// Opening the transport of an asynchronous connection from an endpoint text:
// TCP ("host:port"), a named pipe ("qnl.pipe://…" or "\\host\pipe\name"),
// or the gRPC query service ("http://", "https://").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "orvandb/core/client/async_client.hpp"
#include "orvandb/core/grpc/client.hpp"
#include "orvandb/error.hpp"

namespace orvandb::async_transport {

inline constexpr std::uint16_t kDefaultPort = 7483;

/// Host before the last colon, port after it; the whole text and 7483 when
/// there is no colon, and 7483 for a port that is not a number up to 65535
/// (one leading "+" allowed).
[[nodiscard]] std::pair<std::string_view, std::uint16_t> split_host_port(
    std::string_view text) noexcept;

/// An opened transport: the wire client, or the gRPC client whose
/// configuration carries the database path.
using Opened = std::variant<core::AsyncClient, core::grpc::GrpcClient>;

/// The transport of the endpoint's kind; `database` travels only in a gRPC
/// configuration (a wire connection attaches it afterwards). A wire
/// connection sends `application_name` in its start-up when one is given.
asio::awaitable<Result<Opened>> connect(std::string endpoint, std::string database,
                                        std::optional<std::string> application_name = {});
/// TCP as the internal user, without a password.
asio::awaitable<Result<core::AsyncClient>> connect_tcp(
    std::string endpoint, std::optional<std::string> application_name = {});
/// TCP as `user` with `password`, whatever the endpoint's kind.
asio::awaitable<Result<core::AsyncClient>> connect_tcp_with_auth(
    std::string endpoint, std::string user, std::string password,
    std::optional<std::string> application_name = {});
/// A named pipe, as the internal user; Config "invalid named pipe endpoint: …"
/// for a "qnl.pipe://" text that does not parse as one.
asio::awaitable<Result<core::AsyncClient>> connect_named_pipe(
    std::string endpoint, std::optional<std::string> application_name = {});
/// The gRPC query service at an "http://" or "https://" URL, its channel
/// ready; the configuration keeps `database` for every query.
asio::awaitable<Result<core::grpc::GrpcClient>> connect_grpc(std::string endpoint,
                                                             std::string database);

}  // namespace orvandb::async_transport
