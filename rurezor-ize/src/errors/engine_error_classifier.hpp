#pragma once

#include <string>
#include <string_view>

#include "errors/mcp_error.hpp"
#include "orvandb/core/client/error.hpp"

namespace rurezor::errors {

/// Suggestions that replace the default for three common data problems.
inline constexpr std::string_view kWideningSuggestion =
    "A numeric value exceeded its column's range. Retry with a partial schema override that "
    "widens the offending column, e.g. schema: {\"Population\": \"BIGINT\"} or {\"Amount\": "
    "\"NUMERIC(38,0)\"}. The override is a partial dictionary keyed by column name \xE2\x80\x94 "
    "unlisted columns keep their inferred type. Call inspect_file first if you don't know which "
    "column is too narrow.";
inline constexpr std::string_view kTextOverrideSuggestion =
    "A value could not be parsed into its column type. Retry with a partial schema override "
    "forcing TEXT for the offending column, e.g. schema: {\"Id\": \"TEXT\"}, and cast in SQL as "
    "needed.";
inline constexpr std::string_view kDecimalsInIntegerSuggestion =
    "The column's integer type holds no decimals. Retry with a partial schema override giving "
    "the column DOUBLE PRECISION, or NUMERIC(p, s) to keep the decimal digits exactly (for "
    "example NUMERIC(18, 2)), e.g. schema: {\"price\": \"DOUBLE PRECISION\"}.";
inline constexpr std::string_view kOneStatementSuggestion =
    "Orvan only accepts one SQL statement per call. Split your query into separate "
    "execute/query calls \xE2\x80\x94 one per statement.";

/// The one mapping from an engine client failure to the server's error value,
/// which it takes over. A server failure is judged by its SQLSTATE (the
/// engine's words only tell apart the cases of two states that cover more
/// than one, and which retry to suggest for an unreadable value); every other
/// failure (the stream, the operating system, the client library) by its case
/// alone, never by its words. The message is always the full display text;
/// the error keeps the failure's case and SQLSTATE. Never fails.
McpError classify_engine_error(orvandb::core::Error error);

/// True when a classified failure says the table it named is not there (the
/// undefined-table SQLSTATE).
bool is_missing_table(const McpError& error);

/// True when a failure says the connection to the engine is gone, so that a
/// new connection may succeed where this one failed: CONNECTION_LOST from
/// anything but a cancellation (which was asked for), or, under whatever code
/// it is reported (a failed pool checkout is an internal error), an engine
/// failure of the connection itself: a connect that no engine answered, a
/// close, an I/O failure or a time-out. Decided by the code and the failure's
/// case and SQLSTATE, never by the message's words.
bool is_lost_connection(const McpError& error);

}  // namespace rurezor::errors
