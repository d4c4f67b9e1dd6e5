#pragma once
// Error texts in the form a log may hold: the kind of failure stays readable,
// the values the text quotes (a cell, a SQL literal, a file's path) do not.
// Both the engine's log and its clients' logs write engine errors this way.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

/// An error text kept only up to the first character that may begin a value
/// the engine quoted into it (a quote, a digit, a colon other than the one
/// ending a leading "… Error:" class, '=', a bracket, '$' or a line break),
/// with " ?" appended when something was cut. Also cut to `max_bytes`.
[[nodiscard]] std::string masked_error_text(std::string_view text, std::size_t max_bytes);

/// Cuts `out` to at most `max_bytes` at a UTF-8 character boundary and
/// appends "..." when it cut.
void cut_at_character(std::string& out, std::size_t max_bytes);

}  // namespace platform
