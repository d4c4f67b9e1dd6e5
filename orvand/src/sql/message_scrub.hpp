#pragma once
// Makes a message safe to show a client: what the engine says is cut to its
// first line, rid of suggestions that could name another session's tables,
// of web addresses and of the embedded library's name, and of the phrases a
// client reads as a lost connection. Pure text work: no engine headers, so
// it can be unit-tested and fuzzed on its own.

#include <string>
#include <string_view>

namespace orvand::sql {

/// Keeps the first line, removes suggestion sentences, caret blocks, web
/// addresses and NUL bytes, never names the embedded library, rewrites the
/// phrases that a client reads as a lost connection, and keeps "not found"
/// for missing files (SQLSTATE 58P01).
std::string scrub_message(std::string_view message, std::string_view sqlstate);

/// True when the text holds one of the phrases that a client treats as a
/// lost connection (compared case-insensitively).
bool contains_connection_loss_phrase(std::string_view text);

}  // namespace orvand::sql
