// The dry run of a load: what a file holds (columns with the types a load
// would create, row count, size, per-column null counts, sample values and
// bounds, the first rows), without an engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/request.hpp"
#include "paths/paths.hpp"

namespace rurezor::inspect {

using ingest::Expected;
using Json = nlohmann::ordered_json;

struct ColumnSummary {
  std::uint64_t null_count = 0;
  std::vector<std::string> sample_values;
  std::optional<__int128> min, max;
  std::optional<double> min_f64, max_f64;
};

struct FileInspection {
  schema::Columns columns;
  std::vector<ColumnSummary> summaries;  // one per column
  std::string file_format;
  std::vector<std::vector<std::string>> sample_rows;
  std::uint64_t row_count = 0;
  std::uint64_t file_size_bytes = 0;
};

/// Inspects the file by its detected format; `sample` 0 counts as 1.
[[nodiscard]] Expected<FileInspection> inspect_file(const paths::CheckedPath& path,
                                                    std::uint32_t sample);

/// The bytes of a CSV cell that an inspection holds once its record runs on
/// past a window: the rest is read past and the cell typed TEXT, so one huge
/// cell costs no more memory than the window and this.
inline constexpr std::size_t kCsvCellBytes = 1u << 20;

/// A CSV file, read through a buffer of `window_bytes`, each cell held to its
/// first `cell_bytes` (the tests vary both to put a window's end and a cut
/// everywhere).
[[nodiscard]] Expected<FileInspection> inspect_csv_file(std::string_view path, std::uint32_t sample,
                                                        std::size_t window_bytes,
                                                        std::size_t cell_bytes = kCsvCellBytes);

/// A JSON array text or a JSONL text; `file_size` is reported as given.
[[nodiscard]] Expected<FileInspection> inspect_json_text(std::string_view text,
                                                         std::uint64_t file_size,
                                                         std::uint32_t sample);

/// The records at `json_path` of a JSON file (`ingest::find_json_path`, its
/// faults naming the file by `given()`): an array of the file read a record at
/// a time, any other value inspected from its text as `inspect_json_text`
/// does. The file's size is reported.
[[nodiscard]] Expected<FileInspection> inspect_json_at_path(const paths::CheckedPath& path,
                                                            std::string_view json_path,
                                                            std::uint32_t sample);

[[nodiscard]] Json inspection_to_json(const FileInspection& inspection);

/// The display text of a cell: whole when at most 120 bytes, else cut after
/// 120 bytes of whole characters with "…" appended.
[[nodiscard]] std::string cell_text(std::string_view text);

/// The display text of a JSON cell (`cell_text` of its text).
[[nodiscard]] std::string json_cell_text(const Json* value);

/// Decimal text of a 128-bit integer.
[[nodiscard]] std::string format_number(__int128 value);

/// A signed 128-bit integer: optional sign, digits, nothing else.
[[nodiscard]] std::optional<__int128> parse_i128(std::string_view text) noexcept;

}  // namespace rurezor::inspect
