#pragma once

// What the load and query-over-data tools share: the answer of a load, the
// catalog record, and the temporary table that the query tools load into.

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

/// Records the load in the table catalog. A failure is logged and fails
/// nothing (the data is loaded); the answer is then the notice for the
/// load's answer that says so (`note_catalog_gap`).
[[nodiscard]] std::optional<std::string> update_catalog_after_ingest(
    const OrvanDbServer& server, engine::Engine& engine, std::string_view table,
    std::string_view load_tool, const std::optional<std::string>& load_params,
    std::uint64_t row_count, const engine::ResolvedTarget& target);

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

/// Loads into the query tools' temporary table, runs the read-only SQL with
/// the table name pointed at it, drops the table on every path and answers
/// {"sql", "result", "stats"}.
template <class Load>
[[nodiscard]] Result<Json> query_over_temp_table(engine::Engine& engine, std::string_view sql,
                                                 std::string_view table, Load&& load);

/// SQL_ERROR for a statement that could write.
[[nodiscard]] std::optional<errors::McpError> refuse_writing_sql(std::string_view tool,
                                                                 std::string_view sql);

[[nodiscard]] Result<Json> finish_query_over_temp_table(
    engine::Engine& engine, std::string_view sql, std::string_view table, const std::string& temp,
    ingest::Expected<ingest::IngestResult> loaded);

template <class Load>
Result<Json> query_over_temp_table(engine::Engine& engine, std::string_view sql,
                                   std::string_view table, Load&& load) {
  const std::string temp = query_temp_table_name(table);
  ingest::LoadRequest request;
  request.table = temp;
  request.mode = ingest::LoadMode::Replace;
  // The table is the tool's own, in the ephemeral primary: it is loaded
  // even in a read-only session (its drop in finish_… is the same).
  auto loaded = [&] {
    const engine::ReadOnlyScope writable(engine.connection(), false);
    return load(request);
  }();
  return finish_query_over_temp_table(engine, sql, table, temp, std::move(loaded));
}

}  // namespace rurezor::server::tools
