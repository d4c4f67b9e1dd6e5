// The JSON reader of the loaders: ordered objects, at most 128 levels of
// nesting (enforced while parsing, so deep input never recurses), only JSON
// white space after the value. Faults are texts that name what was found
// and where reading stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace rurezor::schema {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kMaxJsonDepth = 128;

struct JsonReadOptions {
  /// Refuse a string or key that holds U+0000: such a text could not travel
  /// inside a simple query.
  bool refuse_nul = false;
  /// Levels of nesting already open around the text (an element read on its
  /// own out of an array is one level in).
  std::size_t depth = 0;
  /// Keep as its text each number directly inside the outermost value read
  /// (a record's member) that a double would not give back as written:
  /// more digits than a double holds, an integer past 64 bits, or a form of
  /// its own (1.50, 1e3). Such a number is bound for a column, where a
  /// NUMERIC, an integer or a TEXT must receive the digits of the source.
  bool keep_number_text = false;
};

/// What stopped a reading: its kind decides the advice a refusal gives.
enum class JsonFaultKind : std::uint8_t {
  Syntax,
  ByteOrderMark,     // the text starts with U+FEFF
  Nul,               // a string or key holds U+0000 (refused by the options)
  TooDeep,           // nesting past `kMaxJsonDepth`
  NumberOutOfRange,  // a number past the range of a double
};

struct JsonFault {
  JsonFaultKind kind = JsonFaultKind::Syntax;
  std::string text;

  friend bool operator==(const JsonFault&, const JsonFault&) = default;
};

/// Most texts are read by a reader made for speed (`read_plain_json`), the
/// rest, and every text with a fault, by the library's reader, which builds
/// the same document and names the fault.
[[nodiscard]] std::expected<Json, JsonFault> parse_json(std::string_view text,
                                                        JsonReadOptions options = {});
/// The same read by the library's reader alone.
[[nodiscard]] std::expected<Json, JsonFault> parse_json_with_library(std::string_view text,
                                                                     JsonReadOptions options = {});

/// Whether a number written `text` and read as `value` is kept as its text
/// when the options ask for it: the JSON writer would not write it back so.
[[nodiscard]] bool keeps_number_text(double value, std::string_view text) noexcept;
/// A number kept as its text.
[[nodiscard]] Json number_text_value(std::string_view text);

/// The fault of a text that starts with a byte-order mark, as `parse_json`
/// gives it.
[[nodiscard]] JsonFault byte_order_mark_fault();

/// What to do about a fault of `kind`; none for a syntax fault, whose text
/// says where the file goes wrong.
[[nodiscard]] std::optional<std::string_view> json_fault_advice(JsonFaultKind kind) noexcept;

/// The fault `parse_json` would give reading the compact text of `value`
/// back with `options` (nesting past the limit, or a U+0000), the first in
/// the text's order; none when it would read it whole. Spares a caller that
/// built `value` itself a second parse of its text. `options.depth` counts
/// the levels around `value`.
[[nodiscard]] std::optional<JsonFault> fault_when_read_back(const Json& value,
                                                            JsonReadOptions options);

/// Whether `value` is a number kept as its text (a binary value of a subtype
/// of its own, which no JSON text reads as).
[[nodiscard]] bool is_number_text(const Json& value) noexcept;
/// The text of a number kept as such; `is_number_text(value)` must hold.
[[nodiscard]] std::string_view number_text(const Json& value) noexcept;
/// The digits of a number as its source wrote them when they were kept,
/// else as the JSON writer writes the value (which reads back the same).
[[nodiscard]] std::string number_source_text(const Json& value);

/// "null", "boolean", "number", "string", "array" or "object".
[[nodiscard]] std::string_view json_kind_name(const Json& value) noexcept;

/// Frees `value`, leaving null. An object or array of scalars alone is
/// emptied first: the library's own freeing moves the members of every
/// container onto a stack it allocates, most of the cost of freeing a flat
/// record.
void release_json(Json& value) noexcept;

/// Compact JSON text; invalid UTF-8 in strings is replaced rather than refused.
[[nodiscard]] std::string dump_compact(const Json& value);

}  // namespace rurezor::schema
