// Export: the rows of a query or a table written to a file by the engine's own
// writers (one COPY statement; no row passes through this process), or a whole
// database copied into a new database file.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "errors/mcp_error.hpp"
#include "stats/stats.hpp"

// `export` is a keyword, so the module's namespace is `exports`.
namespace rurezor::exports {

template <class T>
using Result = std::expected<T, errors::McpError>;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

struct ExportRequest {
  std::optional<std::string> sql;
  std::optional<std::string> table;
  std::string path;
  std::string format;
  bool overwrite = true;
  std::optional<Json> format_options;   // an object, entries in the caller's order
  std::optional<std::string> database;  // "orvan" only; none = the primary
  /// The database files the destination may never be, judged again in the
  /// destination's opened folder just before the new file goes in.
  std::vector<std::filesystem::path> open_databases;
};

using ExportResult = Result<std::pair<stats::ExportStats, std::uint64_t>>;

[[nodiscard]] ExportResult export_data(engine::Engine& engine, const ExportRequest& request);

/// The base text followed by ", key => value" per option entry.
[[nodiscard]] Result<std::string> render_format_options(std::string_view base,
                                                        const std::optional<Json>& options);

/// The database-file export (format "orvan"): the new file is made beside
/// the destination and replaces it only once complete.
[[nodiscard]] ExportResult export_orvan(engine::Engine& engine, const ExportRequest& request,
                                        Clock::time_point started);

/// Refuses a query that would not stay one parenthesised query inside
/// COPY (…) TO: unbalanced parentheses, a statement separator, or an
/// unterminated literal or comment. Gives the text to splice (a trailing line
/// comment gets a line break so that it cannot swallow the rest).
[[nodiscard]] Result<std::string> checked_export_query(std::string_view sql);

/// Whole milliseconds since `started`, saturating.
[[nodiscard]] std::uint64_t elapsed_ms(Clock::time_point started);

/// Size of `path` (links followed); 0 when it cannot be read.
[[nodiscard]] std::uint64_t file_size_or_zero(const std::string& path);

}  // namespace rurezor::exports
