#pragma once
// Opening the streams a wire connection runs on.

#include <optional>
#include <string>
#include <string_view>

#include "orvandb/core/client/connection.hpp"
#include "orvandb/core/client/endpoint.hpp"
#include "orvandb/core/client/error.hpp"

namespace orvandb::core::detail {

/// Resolves "host:port" and connects to the first address that accepts;
/// the error text is the last failure's.
std::expected<UniqueFd, std::string> connect_tcp_socket(const std::string& host,
                                                        std::uint16_t port);
/// The connection options of a query connection: no delay, 4 MiB buffers,
/// keep-alive after 60 s probing every 10 s. Failures are ignored.
void tune_query_socket(int fd);
void set_no_delay(int fd);

/// Nothing when `own_user_only` is false or the server at the other end of
/// the connected `fd` is this user's (or remote); else the refusal, which is
/// logged with the port and the owner's uid.
std::optional<std::string> refuse_foreign_server(int fd, bool own_user_only,
                                                 std::string_view shown);

enum class PipeOpen { Connected, Busy, Failed };
using PipeResult = std::expected<UniqueFd, std::pair<PipeOpen, std::string>>;
/// Connects to the local stand-in of a named pipe (a Unix domain socket).
PipeResult open_pipe(std::string_view host, std::string_view name);

/// The endpoint a Windows pipe path names (\\host\pipe\name), for cancel
/// requests; a path of another shape is taken as a name on host ".".
Endpoint endpoint_from_pipe_path(std::string_view path);

}  // namespace orvandb::core::detail
