// The database-file export: every user table of one database copied into a
// new database file, attached under a temporary alias for the copy.

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>

#include "errors/logged_error.hpp"
#include "export/export.hpp"
#include "orvandb/names.hpp"
#include "paths/staged_output.hpp"
#include "platform/log/log.hpp"

namespace rurezor::exports {

namespace {

using errors::ErrorCode;
using errors::McpError;
using orvandb::names::quote_identifier;
using orvandb::names::quote_literal;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = platform::log::get("orvandb_mcp::export");
  return log;
}

std::vector<std::string> string_column(const engine::Rows& rows, const std::string& column) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    auto it = row.find(column);
    if (it != row.end() && it->is_string()) out.push_back(it->get<std::string>());
  }
  return out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Schemas, then their tables, copied one statement each; the first failure
// ends it. Only the literal "pg_" prefix marks a system schema: in a plain
// LIKE the "_" would also hide user schemas such as "pgdata".
Result<std::uint64_t> copy_tables(engine::Engine& engine, const std::string& alias,
                                  const std::string& source) {
  const std::string src = quote_identifier(source);
  const std::string dst = quote_identifier(alias);
  auto schemas = engine.query_json(fmt::format(
      "SELECT nspname FROM {}.pg_catalog.pg_namespace WHERE nspname NOT IN ('pg_catalog', "
      "'pg_temp', 'information_schema') AND nspname NOT LIKE 'pg\\_%' ESCAPE '\\'",
      src));
  if (!schemas) return std::unexpected(std::move(schemas).error());
  std::uint64_t total = 0;
  for (const auto& schema : string_column(*schemas, "nspname")) {
    if (schema != "public") {
      auto made = engine.execute(
          fmt::format("CREATE SCHEMA IF NOT EXISTS {}.{}", dst, quote_identifier(schema)));
      if (!made) return std::unexpected(std::move(made).error());
    }
    auto tables = engine.query_json(
        fmt::format("SELECT tablename FROM {}.pg_catalog.pg_tables WHERE schemaname = {}", src,
                    quote_literal(schema)));
    if (!tables) return std::unexpected(std::move(tables).error());
    for (const auto& table : string_column(*tables, "tablename")) {
      if (table.starts_with(engine::kInternalTablePrefix)) continue;
      const std::string s = quote_identifier(schema), t = quote_identifier(table);
      auto rows = engine.execute(
          fmt::format("CREATE TABLE {}.{}.{} AS SELECT * FROM {}.{}.{}", dst, s, t, src, s, t));
      if (!rows) return std::unexpected(std::move(rows).error());
      total = saturating_add(total, *rows);
    }
  }
  return total;
}

}  // namespace

ExportResult export_orvan(engine::Engine& engine, const ExportRequest& request,
                          Clock::time_point started) {
  const std::string& path = request.path;
  const auto& database = request.database;
  std::error_code ec;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec)))
    return std::unexpected(
        McpError::make(ErrorCode::PermissionDenied,
                       fmt::format("Cannot remove existing target '{}': {}", path,
                                   std::error_code(EISDIR, std::generic_category()).message())));
  // The new database is made in a private folder beside the destination and
  // replaces the old file only once it is complete and detached.
  auto staged = paths::StagedOutput::beside(path, "export", request.open_databases);
  if (!staged) return std::unexpected(std::move(staged).error());
  const std::string target = staged->entry().string();
  const std::string alias = fmt::format("__export_target_{}_{}", ::getpid(), elapsed_ms(started));
  if (auto made = engine.execute(fmt::format("CREATE DATABASE {}", quote_identifier(target)));
      !made)
    return std::unexpected(std::move(made).error());
  if (auto attached = engine.execute(fmt::format(
          "ATTACH DATABASE {} AS {}", quote_identifier(target), quote_identifier(alias)));
      !attached)
    return std::unexpected(std::move(attached).error());
  auto copied = copy_tables(engine, alias, database ? *database : engine.primary_alias());
  auto detached = engine.execute(fmt::format("DETACH DATABASE {}", quote_identifier(alias)));
  if (!detached)
    logger()->warn("failed to detach export target after export_orvan alias={} err={}", alias,
                   errors::logged(detached.error()));
  if (!copied) return std::unexpected(std::move(copied).error());
  // A file still attached may hold rows only in its log: it is not put in place.
  if (!detached) return std::unexpected(std::move(detached).error());
  if (auto judged = staged->judge_destination(); !judged)
    return std::unexpected(std::move(judged).error());
  if (auto placed = staged->move_into_place(request.overwrite); !placed)
    return std::unexpected(McpError::make(
        ErrorCode::PermissionDenied,
        fmt::format("Cannot put the exported database at '{}': {}", path,
                    std::error_code(placed.error(), std::generic_category()).message())));
  stats::ExportStats s;
  s.operation = "export";
  s.rows = *copied;
  s.elapsed_ms = elapsed_ms(started);
  s.file_size_bytes = file_size_or_zero(path);
  s.format = "orvan";
  s.output_path = path;
  return std::pair{std::move(s), *copied};
}

}  // namespace rurezor::exports
