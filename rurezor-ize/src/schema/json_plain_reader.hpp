// A reader of the JSON texts loads meet most (records of scalars and
// shallow values, well-formed), made for speed: one pass over the bytes,
// each value built in place, an object's members gathered first so that its
// vector is allocated once. It builds exactly the document `parse_json`'s
// library reader builds (the same value types, key order, duplicate keys,
// numbers kept as their text), and it gives up on any text it is not sure
// of: a fault of any kind, a \u0000, deep nesting, a wide object. The
// library reader then reads that text and names its fault, so no answer or
// error text depends on which reader read it.
#pragma once

#include <optional>
#include <string_view>

#include "schema/json_text.hpp"

namespace rurezor::schema {

/// The document of `text` read with `options`, or none when this reader
/// leaves the text to the library's.
[[nodiscard]] std::optional<Json> read_plain_json(std::string_view text, JsonReadOptions options);

}  // namespace rurezor::schema
