// JSON and JSON Lines loads: the system parses the records, infers the
// columns, creates the table and sends the records (as Arrow batches through
// the bulk COPY when every value lands exactly, else in multi-row INSERTs of
// bounded size), in one transaction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/engine.hpp"
#include "ingest/request.hpp"
#include "paths/paths.hpp"

namespace rurezor::ingest {

/// The records of a JSON Lines text, one a line (blank lines skipped).
[[nodiscard]] Expected<Json> jsonl_records(std::string_view text);
/// A JSON array text unchanged; JSON Lines as one compact array.
[[nodiscard]] Expected<std::string> jsonl_to_json_array(std::string_view text);

/// Where parsed records came from: the text of one array, parsed with NULs
/// refused, or JSON Lines parsed a line at a time, which are then judged as
/// the text of their array would be.
enum class JsonSource : std::uint8_t { Text, Lines };

[[nodiscard]] Expected<IngestResult> load_json_file(engine::Engine& engine,
                                                    const paths::CheckedPath& path,
                                                    const LoadRequest& request);

/// Loads a JSON array of objects (labelled "load_data", "json").
[[nodiscard]] Expected<IngestResult> load_json_records(engine::Engine& engine,
                                                       std::string_view text,
                                                       const LoadRequest& request);
/// Loads parsed records (an array of objects), labelled as `load_json_records`.
[[nodiscard]] Expected<IngestResult> load_json_values(engine::Engine& engine, const Json& records,
                                                      const LoadRequest& request,
                                                      JsonSource source);

}  // namespace rurezor::ingest
