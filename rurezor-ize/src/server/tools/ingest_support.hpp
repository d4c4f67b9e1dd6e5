#pragma once

// What the load and query-over-data tools share: the answer of a load, the
// notice of a catalog record that failed, and the name and references of the
// temporary table that the query tools load into (`LoadGate` loads it).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.hpp"
#include "ingest/request.hpp"
#include "server/server.hpp"

namespace rurezor::server::tools {

/// "json" when the first non-blank character is "[" or "{", else "csv".
std::string_view sniff_inline_format(std::string_view data);

/// {"rows", "schema", "stats"}.
[[nodiscard]] Json load_answer(const ingest::IngestResult& result);

/// The notice of a load whose catalog entry could not be recorded.
[[nodiscard]] std::string catalog_gap_notice(std::string_view table, const errors::McpError& error);
/// Adds the notice to a load's answer as "catalog_warning", when there is one.
void note_catalog_gap(Json& answer, const std::optional<std::string>& notice);

/// "_tmp_{name}_{n}", n the nanoseconds of the current second.
[[nodiscard]] std::string query_temp_table_name(std::string_view table);

/// The SQL with every reference to `table` (a bare word or a double-quoted
/// identifier, not a member after a dot) replaced by the quoted `temp` name.
/// String literals, comments and longer names are left alone.
[[nodiscard]] std::string rewrite_table_references(std::string_view sql, std::string_view table,
                                                   std::string_view temp);

/// SQL_ERROR for a statement that could write.
[[nodiscard]] std::optional<errors::McpError> refuse_writing_sql(std::string_view tool,
                                                                 std::string_view sql);

}  // namespace rurezor::server::tools
