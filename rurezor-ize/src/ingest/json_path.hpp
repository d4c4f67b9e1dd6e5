// Picking the records out of a wrapped JSON document by a dotted path, with
// strings that hold JSON text unwrapped on the way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ingest/request.hpp"

namespace rurezor::ingest {

/// The value at `path` as compact JSON text.
[[nodiscard]] Expected<std::string> json_extract_path(std::string_view text, std::string_view path);

/// Where a file holds the value at a path.
struct JsonPathValue {
  /// The bytes [first, second) of the file when the value is an array there
  /// (not inside a string): its elements are read from the file.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> array;
  /// Otherwise the value as compact JSON text, as `json_extract_path` gives it.
  std::string text;
};

/// The value at `path` in a JSON file, answering as `json_extract_path` of
/// the file's whole text does, and "Cannot read file '{shown}': …" where the
/// file could not be read as UTF-8 text. The file is read once as a stream of
/// parse events: what is held is a window of it, the strings the path passes
/// through and a value at the path that is not an array.
[[nodiscard]] Expected<JsonPathValue> find_json_path(const std::filesystem::path& file,
                                                     std::string_view shown, std::string_view path);

}  // namespace rurezor::ingest
