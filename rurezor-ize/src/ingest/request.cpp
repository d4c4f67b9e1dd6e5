/*
 * Answers the small questions that surround a load: which format a file has, how its table and
 * path are written in SQL, whether its names can be used, and how long or how large something was.
 * The functions share no state and can be called in any order. A format is judged either from the
 * name, which may give no answer, or from the first bytes, which always give one with CSV as the
 * fallback.
 */
#include "ingest/request.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"
#include "sql/sql_util.hpp"

namespace rurezor::ingest {

using errors::ErrorCode;

std::optional<FileFormat> format_by_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  std::optional<std::string> extension;
  // The text after the last dot counts, so "a.csv.PQ" gives "PQ". A lone leading dot starts a
  // hidden name, not an extension: ".json" has none, while ".a.json" has "json".
  if (const auto dot = name.rfind('.'); dot != std::string::npos && name != ".." &&
                                        !(dot == 0 && name.find('.', 1) == std::string::npos)) {
    extension = name.substr(dot + 1);
  }
  if (extension && platform::utf8::is_valid(*extension)) {
    const std::string lower = platform::ascii_lower(*extension);
    if (lower == "pq" || lower == "parquet") return FileFormat::Parquet;
    if (lower == "ipc" || lower == "arrow" || lower == "arrows" || lower == "feather")
      return FileFormat::ArrowIpc;
    if (lower == "json" || lower == "jsonl" || lower == "ndjson") return FileFormat::Json;
  }
  return std::nullopt;
}

bool tab_separated_by_name(const std::filesystem::path& name) {
  // The extension keeps its dot here, unlike in format_by_extension, hence the dots in the
  // comparison.
  const std::string extension = platform::ascii_lower(name.extension().string());
  return extension == ".tsv" || extension == ".tab";
}

FileFormat sniff_file_format(const OpenedFile& file) {
  char buffer[kSniffBytes];
  ssize_t n = -1;
  do {
    // Reading at offset 0 with pread leaves the descriptor's own position alone, so a later read
    // still starts where it would have. A call interrupted by a signal is repeated.
    n = ::pread(file.fd(), buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  // A failed read and an empty file both count as CSV; no error is reported from here.
  if (n <= 0) return FileFormat::Csv;
  for (ssize_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(buffer[i]);
    // Blanks, line ends and the three bytes of a UTF-8 byte order mark are passed over one by one.
    // EF BB BF 0A 7B therefore reaches the brace and gives JSON.
    if (b == 0x20 || b == 0x09 || b == 0x0A || b == 0x0D || b == 0xEF || b == 0xBB || b == 0xBF)
      continue;
    return (b == '[' || b == '{') ? FileFormat::Json : FileFormat::Csv;
  }
  return FileFormat::Csv;
}

std::string qualified_table_name(const LoadRequest& request) {
  return sql_util::target_table_name(request.database, request.table);
}

std::optional<std::string> path_for_sql(const std::filesystem::path& path) {
  std::error_code ec;
  // Resolving needs an existing file; when it fails, the path is used as it was given.
  auto canonical = std::filesystem::canonical(path, ec);
  std::string text = ec ? path.string() : canonical.string();
  if (!platform::utf8::is_valid(text)) return std::nullopt;
  // This platform's separator is already the forward slash, and a backslash is
  // an ordinary character of a file name: the text stays as it is.
  return text;
}

// The table name is judged first, then the columns in order, and the first problem is returned.
// Positions in messages count from 1. An empty column list passes.
Expected<void> check_names(const LoadRequest& request, const Columns& columns) {
  if (request.table.find('\0') != std::string::npos) {
    return std::unexpected(McpError::make(ErrorCode::InvalidArgument,
                                          "Table name must not contain the character U+0000"));
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // No table column can have an empty name; a line above a CSV's header
    // (a count, a title) usually makes one.
    if (columns[i].name.empty()) {
      return std::unexpected(
          McpError::make(
              ErrorCode::SchemaMismatch,
              fmt::format("Column {} has an empty name; every column needs a name", i + 1))
              .with_suggestion("Give the column a name in the file's header (when a line such "
                               "as a count or a title stands above the header, remove it)"));
    }
    if (columns[i].name.find('\0') != std::string::npos) {
      return std::unexpected(McpError::make(
          ErrorCode::SchemaMismatch,
          fmt::format("Column {} has a name holding the character U+0000, which is not accepted",
                      i + 1)));
    }
  }
  return {};
}

std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point started) noexcept {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  // Part milliseconds are dropped, so 1.9 ms gives 1. A negative count would wrap to a huge number
  // in the cast, so it becomes 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t file_size_or_zero(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // Zero stands both for an empty file and for a size that could not be read.
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace rurezor::ingest
