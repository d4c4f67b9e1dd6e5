#pragma once
// Makes a message safe to show a client: what the engine says is cut to its
// first line, rid of suggestions that could name another session's tables,
// of web addresses and of the embedded library's name. Every other word is
// shown as the engine wrote it: clients decide by the SQLSTATE, never by the
// words. Pure text work: no engine headers, so it can be unit-tested and
// fuzzed on its own.

#include <string>
#include <string_view>

namespace orvand::sql {

/// Keeps the first line, removes suggestion sentences, caret blocks, web
/// addresses and NUL bytes, and never names the embedded library outside the
/// user's own quoted names, paths and values.
std::string scrub_message(std::string_view message);

}  // namespace orvand::sql
