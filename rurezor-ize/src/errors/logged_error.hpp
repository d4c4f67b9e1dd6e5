#pragma once

// Failures as every log line of the client holds them: the kind of failure
// readable, the values an engine's text quotes (cells, SQL literals, paths)
// masked, as the engine's own log masks them.

#include <string>
#include <string_view>

#include "errors/mcp_error.hpp"

namespace rurezor::errors {

/// A failure's text cut before the first value it may quote, and to a
/// bounded length.
[[nodiscard]] std::string logged_text(std::string_view text);

/// "[CamelCaseCode] message" with the message as `logged_text` writes it.
[[nodiscard]] std::string logged(const McpError& error);

}  // namespace rurezor::errors
