// JSON and JSON Lines loads: the system parses the records, infers the
// columns, creates the table and sends the records (as Arrow batches through
// the bulk COPY when every value lands exactly, else in multi-row INSERTs of
// bounded size), in one transaction.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ingest/load_plan.hpp"
#include "ingest/request.hpp"
#include "paths/paths.hpp"

namespace rurezor::ingest {

/// The records of a JSON Lines text, one a line (blank lines skipped).
[[nodiscard]] Expected<Json> jsonl_records(std::string_view text);
/// A JSON array text unchanged; JSON Lines as one compact array.
[[nodiscard]] Expected<std::string> jsonl_to_json_array(std::string_view text);

/// A JSON array text read an element at a time with NULs refused (a first
/// pass infers the columns, a second sends the rows; no document tree of
/// the whole text is built), the table made from the records' columns.
/// Labelled "load_data", "json".
[[nodiscard]] Expected<LoadPlan> plan_json_text(std::string_view text, const LoadRequest& request);

struct JsonScan;

/// A JSON or JSON Lines file: a leading "[" (after Unicode white space)
/// makes it one array, else its records are JSON Lines. It is read a record
/// at a time, once to infer its columns and again, through the same open
/// file, to send its rows: what is held is a window of the file and a batch.
class JsonFile {
 public:
  /// FILE_NOT_FOUND "Cannot read file: …", or the first faulty line (an
  /// array's faults are told by `plan`).
  [[nodiscard]] static Expected<JsonFile> read(const paths::CheckedPath& path);
  /// The records at `json_path` of a JSON file, found by `find_json_path`
  /// (whose faults and "Cannot read file '{given}': …" are the answer): an
  /// array of the file is read a record at a time as an array file is; any
  /// other value is planned from its text as `plan_json_text` plans an
  /// array, a value that is no array being the one record.
  [[nodiscard]] static Expected<JsonFile> read_at_path(const paths::CheckedPath& path,
                                                       std::string_view json_path);
  /// The array text as `plan_json_text` plans it; the lines' records judged
  /// as the text of their array would be, then planned the same way. The
  /// plan is labelled as a file's load: "load_file", "json" or "jsonl", the
  /// file's size, no large-inline warning.
  [[nodiscard]] Expected<LoadPlan> plan(const LoadRequest& request) const;

 private:
  std::filesystem::path file_;
  bool is_array_ = false;
  std::shared_ptr<JsonScan> scan_;
  std::optional<McpError> fault_;
  std::shared_ptr<const std::string> text_;  // a value at a path that is no array of the file
};

}  // namespace rurezor::ingest
