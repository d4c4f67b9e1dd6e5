// Picking the records out of a wrapped JSON document by a dotted path, with
// strings that hold JSON text unwrapped on the way.
#pragma once

#include <string>
#include <string_view>

#include "ingest/request.hpp"

namespace rurezor::ingest {

/// The value at `path` as compact JSON text.
[[nodiscard]] Expected<std::string> json_extract_path(std::string_view text, std::string_view path);

}  // namespace rurezor::ingest
