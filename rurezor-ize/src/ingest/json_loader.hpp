// JSON and JSON Lines loads: the system parses the records, infers the
// columns, creates the table and sends the records in multi-row INSERTs of
// bounded size, in one transaction.
#pragma once

#include <string>
#include <string_view>

#include "engine/engine.hpp"
#include "ingest/request.hpp"

namespace rurezor::ingest {

/// A JSON array text unchanged; JSON Lines as one compact array.
[[nodiscard]] Expected<std::string> jsonl_to_json_array(std::string_view text);

[[nodiscard]] Expected<IngestResult> load_json_file(engine::Engine& engine, std::string_view path,
                                                    const LoadRequest& request);

/// Loads a JSON array of objects (labelled "load_data", "json").
[[nodiscard]] Expected<IngestResult> load_json_records(engine::Engine& engine,
                                                       std::string_view text,
                                                       const LoadRequest& request);

}  // namespace rurezor::ingest
