// What a tool hands to a loader and what a loader hands back, the closed set
// of file formats, and the small services every loader uses: the quoted
// target name, the path given to the engine (the file reads themselves are
// file_reads.hpp's).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/unique_fd.hpp"
#include "errors/mcp_error.hpp"
#include "ingest/file_reads.hpp"
#include "ingest/load_mode.hpp"
#include "ingest/read_fault.hpp"
#include "schema/inferred_column.hpp"
#include "schema/overrides.hpp"
#include "stats/stats.hpp"

namespace rurezor::ingest {

using errors::McpError;
using schema::Columns;
using schema::InferredColumn;
using schema::Json;
using schema::SchemaOverrides;
template <class T>
using Expected = std::expected<T, McpError>;

struct LoadRequest {
  std::string table;  // bare, as the caller gave it
  LoadMode mode = LoadMode::Replace;
  std::optional<SchemaOverrides> schema;
  std::optional<std::vector<std::string>> merge_key;
  std::optional<std::string> database;  // none: the primary database

  [[nodiscard]] bool is_merge() const noexcept { return mode == LoadMode::Merge; }
  [[nodiscard]] bool replaces() const noexcept { return mode != LoadMode::Append; }
};

struct IngestResult {
  stats::IngestStats stats;
  Columns columns;
  std::uint64_t rows = 0;
};

enum class FileFormat : std::uint8_t { Parquet, ArrowIpc, Json, Csv };

inline constexpr std::size_t kCsvSampleLimit = 67'108'864;
inline constexpr std::size_t kSniffBytes = 4096;
inline constexpr std::size_t kLargeInlineThreshold = 50'000'000;
inline constexpr std::string_view kLargeInlineWarning =
    "Large inline data. Consider using load_file for better performance.";

/// The format a name's last extension tells; none for any other name.
[[nodiscard]] std::optional<FileFormat> format_by_extension(const std::filesystem::path& name);

/// Whether a name's last extension is "tsv" or "tab" (any letter case): the
/// file is read as tab-separated text whatever its first line holds.
[[nodiscard]] bool tab_separated_by_name(const std::filesystem::path& name);

/// What the open file's first non-blank byte tells (one read of at most
/// `kSniffBytes` from its start): `Json` for "[" or "{", else `Csv`.
[[nodiscard]] FileFormat sniff_file_format(const OpenedFile& file);

/// `"t"`, or `"db"."public"."t"` with a database; inner quotes doubled.
[[nodiscard]] std::string qualified_table_name(const LoadRequest& request);

/// The canonical path with forward slashes (the path itself when it cannot
/// be made canonical); none when it is not valid UTF-8.
[[nodiscard]] std::optional<std::string> path_for_sql(const std::filesystem::path& path);

/// Refuses a name holding U+0000 before any statement is built from it.
[[nodiscard]] Expected<void> check_names(const LoadRequest& request, const Columns& columns);

/// Whole milliseconds since `started`, saturating.
[[nodiscard]] std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point started) noexcept;

/// The size of a file by its metadata, 0 when it cannot be read.
[[nodiscard]] std::uint64_t file_size_or_zero(const std::filesystem::path& path) noexcept;

}  // namespace rurezor::ingest
