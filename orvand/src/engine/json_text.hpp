#pragma once
// The JSON text of a nested value (list, struct, map, union) as a column of
// text holds it: the engine's own JSON writer, with the numbers it writes
// as bare NaN, Infinity and -Infinity (which no JSON reader takes) written
// as the strings "NaN", "Infinity" and "-Infinity".
// `__orvan_json_text(to_json(x))` gives it; the function runs on the
// engine's own threads a vector at a time.

#include <duckdb.h>

#include <expected>
#include <string>
#include <string_view>

namespace orvand::engine {

/// The function's name, for the statements that call it.
inline constexpr std::string_view kJsonTextFunction = "__orvan_json_text";

/// The SQL expression giving the JSON text of `expression`, a value of a
/// nested type.
[[nodiscard]] std::string json_text_of(std::string_view expression);

/// `json` with every bare NaN, Infinity and -Infinity outside its strings
/// quoted; anything else is kept byte for byte.
[[nodiscard]] std::string quote_non_finite(std::string_view json);

/// Registers the function with the engine (once per instance).
std::expected<void, std::string> register_json_text(duckdb_connection conn);

}  // namespace orvand::engine
