#pragma once
// Value texts in the client's forms that the engine reads differently:
// bytea input (`\x` hex, or the escape form) and one-dimensional array
// literals (`{1,2,"a b",NULL}`). No engine dependency.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvand::sql {

/// Why a value text was refused: the SQLSTATE and message a client expects.
struct InputError {
  std::string sqlstate;
  std::string message;
};

/// The bytes of a bytea input text: `\x` followed by pairs of hex digits
/// (whitespace between pairs allowed), else the escape form (`\\` is one
/// backslash, `\ooo` an octal byte, every other byte itself).
std::expected<std::string, InputError> decode_bytea(std::string_view text);

/// The elements of a one-dimensional array literal, a null element as
/// nothing: braces around comma-separated elements, double quotes with
/// backslash escapes, an unquoted NULL (any case) for null.
std::expected<std::vector<std::optional<std::string>>, InputError> split_array_literal(
    std::string_view text);

/// `bytes` as the body of an engine BLOB literal: printable ASCII as it is,
/// every other byte (the backslash and quote included) as `\xHH`.
std::string engine_blob_literal_body(std::string_view bytes);

}  // namespace orvand::sql
