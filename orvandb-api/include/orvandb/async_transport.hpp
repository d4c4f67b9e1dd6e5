#pragma once
// Opening the transport of an asynchronous connection from an endpoint text:
// TCP ("host:port"), a named pipe ("qnl.pipe://…" or "\\host\pipe\name"),
// or the gRPC query service ("http://", "https://"; not in this build).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "orvandb/core/client/async_client.hpp"
#include "orvandb/error.hpp"

namespace orvandb::async_transport {

inline constexpr std::uint16_t kDefaultPort = 7483;

/// Host before the last colon, port after it; the whole text and 7483 when
/// there is no colon, and 7483 for a port that is not a number up to 65535
/// (one leading "+" allowed).
[[nodiscard]] std::pair<std::string_view, std::uint16_t> split_host_port(
    std::string_view text) noexcept;

/// The wire client for the endpoint's kind; gRPC endpoints are refused.
asio::awaitable<Result<core::AsyncClient>> connect(std::string endpoint);
/// TCP as the internal user, without a password.
asio::awaitable<Result<core::AsyncClient>> connect_tcp(std::string endpoint);
/// TCP as `user` with `password`, whatever the endpoint's kind.
asio::awaitable<Result<core::AsyncClient>> connect_tcp_with_auth(std::string endpoint,
                                                                 std::string user,
                                                                 std::string password);
/// A named pipe, as the internal user; Config "invalid named pipe endpoint: …"
/// for a "qnl.pipe://" text that does not parse as one.
asio::awaitable<Result<core::AsyncClient>> connect_named_pipe(std::string endpoint);

}  // namespace orvandb::async_transport
