#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "daemon/io_error.hpp"
#include "daemon/unique_fd.hpp"

namespace rurezor::daemon::tcp {

using Millis = std::chrono::milliseconds;

/// A blocking, close-on-exec TCP connection to 127.0.0.1:port, or the failure
/// (a time-out when nothing answered in time).
std::expected<UniqueFd, IoError> connect_loopback(std::uint16_t port, Millis timeout);

/// Writes all of `data`; an interrupted write is retried, a closed peer never raises SIGPIPE.
std::expected<void, IoError> write_all(int fd, std::string_view data);

/// Reads up to and including the next line feed, or up to the end of the stream
/// (the empty text when the stream ends at once). Fails on the time-out, which
/// bounds the whole line, and on a line longer than `max_bytes`.
std::expected<std::string, IoError> read_line(int fd, Millis timeout, std::size_t max_bytes);

}  // namespace rurezor::daemon::tcp
